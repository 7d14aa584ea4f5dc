/*
 * Computes the JSON bodies of both demo servers from the time since the story's epoch, keeping no
 * other state. Job numbers are the backbone: `runningAt` turns a moment into a number, `job` turns
 * a number into times, id and result, and the queue, history and statistics answers are built from
 * those two, so they agree with each other. The Ollama answers use the elapsed seconds directly,
 * through `goTime` for expiry times. Job numbers must not be negative, because they index the
 * tables by remainder.
 */
#include "tools/demopeers/scene.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace vintrel::demopeers {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Json = nlohmann::ordered_json;

// Five jobs of different lengths, over and over: 109 s in all.
constexpr std::array<int, 5> kJobSeconds = {18, 26, 12, 31, 22};
// Must equal the sum of kJobSeconds. `job` advances by it for every five jobs and `runningAt`
// divides by it; were it larger than the sum, the search in `runningAt` would run past the end of
// the table.
constexpr int kCycleSeconds = 18 + 26 + 12 + 31 + 22;
// Indexed by the running job's place in its cycle of five: job 13 is at place 3, so two jobs wait
// behind it.
constexpr std::array<int, 5> kWaiting = {2, 1, 3, 2, 1};
constexpr std::array<const char*, 6> kPrompts = {
    "a lighthouse on a cliff at dusk, storm clouds, 35mm photo",
    "isometric cozy workshop full of tools, soft morning light",
    "portrait of an old fisherman, film grain, shallow depth of field",
    "a red fox in fresh snow, telephoto, golden hour",
    "watercolor map of an imaginary island with a small harbor",
    "a bowl of ramen on a wooden counter, steam, top view",
};

// Milliseconds since 1970, the unit of the queue's "create_time" and the messages' "timestamp".
std::int64_t unixMillis(Time t) {
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The splitmix64 step: neighbouring inputs give unrelated-looking outputs, and the same input
// always gives the same one. It relies on unsigned arithmetic wrapping at 64 bits.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A version 4 UUID that is always the same for the same job.
std::string promptID(std::int64_t number) {
  // Each job takes two inputs that no other job uses: job 0 takes 1 and 2, job 1 takes 3 and 4.
  std::uint64_t hi = mix(static_cast<std::uint64_t>(number) * 2 + 1);
  std::uint64_t lo = mix(static_cast<std::uint64_t>(number) * 2 + 2);
  // Sets the version digit, the first of the third group, to 4.
  hi = (hi & ~0xf000ULL) | 0x4000ULL;
  // Sets the top two bits to binary 10, the UUID variant, so the fourth group starts with 8, 9, a
  // or b.
  lo = (lo & ~(0xcULL << 60)) | (0x8ULL << 60);
  char out[40];
  // The text is 36 characters and a terminator, which fits the 40 bytes. The casts make the
  // arguments match %llx where the 64-bit type is another one.
  std::snprintf(out, sizeof out, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xffff),
                static_cast<unsigned long long>(hi & 0xffff),
                static_cast<unsigned long long>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return out;
}

// The text-to-image graph ComfyUI's default workflow sends, with this job's prompt and
// seed.
Json promptGraph(std::int64_t number) {
  // An edge of the graph: the id of the node that supplies the value, and which of its outputs to
  // take.
  auto link = [](const char* node, int slot) { return Json::array({node, slot}); };
  Json g;
  // The seed stays below 10^15, so a JSON reader that stores numbers as doubles keeps it exact.
  // Steps go 20, 25, 30 and round again; job 13 gets 25.
  g["3"] = {{"inputs",
             {{"seed", mix(static_cast<std::uint64_t>(number)) % 1000000000000000ULL},
              {"steps", 20 + number % 3 * 5},
              {"cfg", 7},
              {"sampler_name", "euler"},
              {"scheduler", "normal"},
              {"denoise", 1},
              {"model", link("4", 0)},
              {"positive", link("6", 0)},
              {"negative", link("7", 0)},
              {"latent_image", link("5", 0)}}},
            {"class_type", "KSampler"},
            {"_meta", {{"title", "KSampler"}}}};
  g["4"] = {{"inputs", {{"ckpt_name", "sd_xl_base_1.0.safetensors"}}},
            {"class_type", "CheckpointLoaderSimple"},
            {"_meta", {{"title", "Load Checkpoint"}}}};
  // The batch size follows the same formula as the image count in `Scene::job`, so a job that
  // succeeds saves as many images as its graph asks for. Change both together.
  g["5"] = {{"inputs", {{"width", 1024}, {"height", 1024}, {"batch_size", 1 + number % 4}}},
            {"class_type", "EmptyLatentImage"},
            {"_meta", {{"title", "Empty Latent Image"}}}};
  g["6"] = {{"inputs", {{"text", kPrompts[number % kPrompts.size()]}, {"clip", link("4", 1)}}},
            {"class_type", "CLIPTextEncode"},
            {"_meta", {{"title", "CLIP Text Encode (Prompt)"}}}};
  g["7"] = {{"inputs", {{"text", "blurry, watermark, text"}, {"clip", link("4", 1)}}},
            {"class_type", "CLIPTextEncode"},
            {"_meta", {{"title", "CLIP Text Encode (Prompt)"}}}};
  g["8"] = {{"inputs", {{"samples", link("3", 0)}, {"vae", link("4", 2)}}},
            {"class_type", "VAEDecode"},
            {"_meta", {{"title", "VAE Decode"}}}};
  // The graph's output node. Its id "9" is repeated in the queue entry's list of outputs and as
  // the key of the history's images, so the three must agree.
  g["9"] = {{"inputs", {{"filename_prefix", "ComfyUI"}, {"images", link("8", 0)}}},
            {"class_type", "SaveImage"},
            {"_meta", {{"title", "Save Image"}}}};
  return g;
}

// The queue entry of a job: number, prompt id, graph, extra data, outputs to run.
Json queueEntry(const Job& j, Time queuedAt) {
  return Json::array(
      {j.number,
       j.id,
       promptGraph(j.number),
       {{"client_id", "4c1f0e9a8b7d4e2f9a6b3c5d7e8f9a0b"}, {"create_time", unixMillis(queuedAt)}},
       Json::array({"9"})});
}

// A pair of type and data; callers add further fields through element 1.
Json message(const char* type, const Job& j, Time at) {
  return Json::array({type, {{"prompt_id", j.id}, {"timestamp", unixMillis(at)}}});
}

// `firstImage` is the number of this job's first file. The caller keeps the count from job to job,
// and a failed job uses up none.
Json historyEntry(const Job& j, Time queuedAt, int firstImage) {
  // Json::array is needed: plain braces around one pair that begins with a string would be taken
  // for an object.
  Json messages = Json::array({message("execution_start", j, j.start)});
  Json cached = message("execution_cached", j, j.start + milliseconds(4));
  // The checkpoint loader and the negative prompt are the two nodes whose inputs are the same in
  // every job, so they are the ones shown as cached.
  cached[1]["nodes"] = Json::array({"4", "7"});
  messages.push_back(cached);
  // Starts as an object so that a failed job's outputs are written as {} and not as null.
  Json outputs = Json::object();
  if (j.ok) {
    messages.push_back(message("execution_success", j, j.end));
    Json images = Json::array();
    for (int i = 0; i < j.outputs; ++i) {
      char name[32];
      // Numbers are padded to five digits: image 12 is ComfyUI_00012_.png.
      std::snprintf(name, sizeof name, "ComfyUI_%05d_.png", firstImage + i);
      images.push_back({{"filename", name}, {"subfolder", ""}, {"type", "output"}});
    }
    outputs["9"] = {{"images", images}};
  } else {
    Json error = message("execution_error", j, j.end);
    // A reference into `error`, so the fields have to be filled in before `error` is copied into
    // the messages below.
    Json& data = error[1];
    data["node_id"] = "3";
    data["node_type"] = "KSampler";
    // The four nodes that feed the sampler. The failure comes at the sampler itself, so decoding
    // and saving never ran and the outputs stay empty.
    data["executed"] = Json::array({"4", "5", "6", "7"});
    data["exception_message"] =
        "CUDA out of memory. Tried to allocate 2.50 GiB. GPU 0 has a total capacity of 23.99 "
        "GiB of which 1.12 GiB is free.";
    data["exception_type"] = "torch.OutOfMemoryError";
    data["traceback"] = Json::array({"  File \"ComfyUI\\execution.py\", line 323, in execute\n"});
    data["current_inputs"] = Json::object();
    data["current_outputs"] = Json::object();
    messages.push_back(error);
  }
  return {
      {"prompt", queueEntry(j, queuedAt)},
      {"outputs", outputs},
      {"status",
       {{"status_str", j.ok ? "success" : "error"}, {"completed", j.ok}, {"messages", messages}}},
      {"meta", j.ok ? Json{{"9",
                            {{"node_id", "9"},
                             {"display_node", "9"},
                             {"parent_node", nullptr},
                             {"real_node_id", "9"}}}}
                    : Json::object()}};
}

}  // namespace

// Whole cycles are added first, then the jobs before this one in its own cycle. Job 13 starts at 2
// * 109 + 18 + 26 + 12 = 274 s and ends 31 s later, at 305 s.
Job Scene::job(std::int64_t number) const {
  Job j;
  j.number = number;
  j.id = promptID(number);
  std::int64_t offset = number / 5 * kCycleSeconds;
  for (std::int64_t i = 0; i < number % 5; ++i) offset += kJobSeconds[i];
  j.start = epoch_ + seconds(offset);
  j.end = j.start + seconds(kJobSeconds[number % 5]);
  // Jobs 5, 12, 19 and so on fail. Seven shares no factor with the cycle of five, so the failures
  // move through the different job lengths.
  j.ok = number % 7 != 5;
  j.outputs = j.ok ? static_cast<int>(1 + number % 4) : 0;
  return j;
}

// The inverse of `job`. At 301 s two cycles (218 s) are complete and 83 s remain; taking off 18,
// 26 and 12 leaves 27, less than the 31 of place 3, so the answer is job 2 * 5 + 3 = 13.
Job Scene::runningAt(Time now) const {
  auto elapsed = duration_cast<milliseconds>(now - epoch_).count();
  if (elapsed < 0) return job(0);
  std::int64_t cycle = elapsed / (kCycleSeconds * 1000);
  std::int64_t within = elapsed % (kCycleSeconds * 1000);
  // A job's end belongs to the next job: at exactly 18 s job 1 is running. What remains is under
  // 109 s, so the search stops at place 4 at the latest.
  std::int64_t index = 0;
  while (within >= kJobSeconds[index] * 1000LL) within -= kJobSeconds[index++] * 1000LL;
  return job(cycle * 5 + index);
}

int Scene::waitingBehind(std::int64_t running) const { return kWaiting[running % 5]; }

std::string Scene::ollamaVersion() const { return Json{{"version", "0.5.7"}}.dump(); }

std::string Scene::ollamaPS(Time now) const {
  auto elapsed = duration_cast<seconds>(now - epoch_).count();
  // Before the epoch the answer is that of second 0, which also keeps the remainders below from
  // going negative.
  if (elapsed < 0) elapsed = 0;
  auto model = [](const char* name, const char* family, const char* params,
                  const char* quantization, const char* digest, std::uint64_t size,
                  std::uint64_t vram, const std::string& expires, std::int64_t context) {
    return Json{{"name", name},
                {"model", name},
                {"size", size},
                {"digest", digest},
                {"details",
                 {{"parent_model", ""},
                  {"format", "gguf"},
                  {"family", family},
                  {"families", Json::array({family})},
                  {"parameter_size", params},
                  {"quantization_level", quantization}}},
                {"expires_at", expires},
                {"size_vram", vram},
                {"context_length", context}};
  };
  Json models = Json::array();
  // A chat model asked something every 40 s, each request keeping it for 5 minutes.
  Time lastChat = epoch_ + seconds(elapsed / 40 * 40);
  // Equal total and video memory sizes mean that the model is wholly on the GPU.
  models.push_back(model("llama3.1:8b", "llama", "8.0B", "Q4_K_M",
                         "46e0c10c039e019119339687c3c1757cc81b9da49709a3b3924863ba87ca666e",
                         6654289920ULL, 6654289920ULL, goTime(lastChat + std::chrono::minutes(5)),
                         8192));
  // A coding model loaded for six minutes of every eight, from the peers' start on,
  // partly in system memory; it goes away when it expires.
  auto phase = (elapsed + 480 - kLeadIn.count() % 480) % 480;
  // At 301 s the phase is (301 + 480 - 300) % 480 = 1, so the model was loaded at 300 s and
  // expires at 660 s. There the phase reaches 360 and the model is left out until 780 s. Early in
  // the story the load time can lie before the epoch: at second 0 the phase is 180.
  if (phase < 360) {
    Time loaded = epoch_ + seconds(elapsed - phase);
    models.push_back(model("qwen2.5-coder:14b", "qwen2", "14.8B", "Q4_K_M",
                           "3028237cc8c52fea4e77185d72cc997b2e90392791f7c82fe1c71995d56e642d",
                           10984054784ULL, 9126805504ULL, goTime(loaded + seconds(360)), 32768));
  }
  // An embedding model kept loaded for good (keep_alive -1).
  models.push_back(model("nomic-embed-text:latest", "nomic-bert", "137M", "F16",
                         "0a109f422b47e3a30ba2b10eca18548e944e8a23073ee3f3e947efcf3c45e59f",
                         849573888ULL, 849573888ULL, "2318-03-28T09:52:22.372415043+02:00", 2048));
  return Json{{"models", models}}.dump();
}

// Takes no time because the installed models never change. The names of the three models that
// `ollamaPS` can show are all here.
std::string Scene::ollamaTags() const {
  struct Tag {
    const char* name;
    std::uint64_t size;
    const char* family;
    const char* params;
  };
  constexpr std::array<Tag, 6> tags = {{
      {"llama3.1:8b", 4920753328ULL, "llama", "8.0B"},
      {"qwen2.5-coder:14b", 8988124069ULL, "qwen2", "14.8B"},
      {"nomic-embed-text:latest", 274302450ULL, "nomic-bert", "137M"},
      {"mistral-nemo:12b", 7071713232ULL, "llama", "12.2B"},
      {"gemma2:9b", 5443152417ULL, "gemma2", "9.2B"},
      {"llava:7b", 4733363377ULL, "llama", "7B"},
  }};
  Json models = Json::array();
  for (const Tag& t : tags) {
    models.push_back({{"name", t.name},
                      {"model", t.name},
                      {"modified_at", "2026-11-30T18:42:07.514826374+01:00"},
                      {"size", t.size},
                      {"digest", promptID(static_cast<std::int64_t>(t.size))},
                      {"details",
                       {{"parent_model", ""},
                        {"format", "gguf"},
                        {"family", t.family},
                        {"families", Json::array({t.family})},
                        {"parameter_size", t.params},
                        {"quantization_level", "Q4_K_M"}}}});
  }
  return Json{{"models", models}}.dump();
}

std::string Scene::comfyStats(Time now) const {
  // Less memory free while the sampler of a big batch runs.
  Job running = runningAt(now);
  // From 6 GiB up to 12 GiB in steps of 2, by the same remainder that sets the batch size; job 13
  // uses 8 GiB. The most it can be is well under the card's total, so the unsigned subtraction
  // below cannot wrap.
  std::uint64_t used =
      6442450944ULL + static_cast<std::uint64_t>(running.number % 4) * 2147483648ULL;
  std::uint64_t total = 25390809088ULL;
  Json system = {
      {"os", "nt"},
      {"ram_total", 68560826368ULL},
      {"ram_free", 40215363584ULL},
      {"comfyui_version", "0.3.10"},
      {"python_version",
       "3.12.7 (tags/v3.12.7:0b05ead, Oct  1 2024, 03:06:41) [MSC v.1941 64 bit (AMD64)]"},
      {"pytorch_version", "2.5.1+cu124"},
      {"embedded_python", true},
      {"argv", Json::array({"ComfyUI\\main.py", "--windows-standalone-build"})}};
  Json device = {{"name", "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync"},
                 {"type", "cuda"},
                 {"index", 0},
                 {"vram_total", 25756696576ULL},
                 {"vram_free", 25756696576ULL - used},
                 {"torch_vram_total", total},
                 {"torch_vram_free", 201326592ULL}};
  return Json{{"system", system}, {"devices", Json::array({device})}}.dump();
}

std::string Scene::comfyQueue(Time now) const {
  Job running = runningAt(now);
  int waiting = waitingBehind(running.number);
  // The running job was queued 40 s before it started, but not before the story began: job 13 at
  // 234 s, job 0 at the epoch itself.
  Time queued = std::max(epoch_, running.start - seconds(40));
  Json pending = Json::array();
  // Starts at 1 because the running job has a list of its own. The waiting jobs follow in the
  // order they will run, each queued a second after the one before.
  for (int i = 1; i <= waiting; ++i) {
    pending.push_back(queueEntry(job(running.number + i), queued + seconds(i)));
  }
  return Json{{"queue_running", Json::array({queueEntry(running, queued)})},
              {"queue_pending", pending}}
      .dump();
}

std::string Scene::comfyHistory(Time now, std::size_t maxItems) const {
  std::int64_t done = runningAt(now).number;  // jobs 0 to done-1 have finished
  // With job 13 running and 8 items asked for, this is job 5, giving jobs 5 to 12. Early on there
  // are fewer finished jobs than asked for, and the start stays at 0.
  std::int64_t first = std::max<std::int64_t>(0, done - static_cast<std::int64_t>(maxItems));
  int image = 1;
  // Counts the images of the jobs left out, so that a file keeps its name whatever `maxItems` is.
  // Jobs 0 to 4 save 1 + 2 + 3 + 4 + 1 = 11, so the first image after them is number 12.
  for (std::int64_t n = 0; n < first; ++n) image += job(n).outputs;
  // The ordered JSON type keeps insertion order, so entries stay oldest first instead of being
  // sorted by their ids.
  Json history = Json::object();
  for (std::int64_t n = first; n < done; ++n) {
    Job j = job(n);
    history[j.id] = historyEntry(j, std::max(epoch_, j.start - seconds(40)), image);
    image += j.outputs;
  }
  return history.dump();
}

std::string goTime(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long fraction = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Half a second
  // before it, 0 s and -500000000 ns become -1 s and 500000000 ns.
  if (fraction < 0) {
    fraction += 1000000000;
    --secs;
  }
  std::tm local{};
  // The form that fills the caller's own struct, so calls on different threads share no buffer.
  localtime_r(&secs, &local);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09ld", fraction);
    // Half a second is first ".500000000" and ends as ".5". A fraction that isn't zero has a digit
    // other than 0, so the trimming stops before it reaches the point.
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is in seconds east of UTC; -12600 becomes -210 minutes.
  int offset = static_cast<int>(local.tm_gmtoff / 60);
  if (offset == 0) return out + "Z";
  // The sign is written separately, so hours and minutes are taken from the magnitude: 210 gives
  // 03:30 after the minus.
  int magnitude = offset < 0 ? -offset : offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60 % 100,
                magnitude % 60);
  return out + zone;
}

}  // namespace vintrel::demopeers
