// The native reference for what one report costs: one libcurl easy handle on one
// thread, making the same requests as the agent in the same order (given the ports of
// a local Ollama and ComfyUI, the six GETs of its readers, each answer read whole),
// then posting the same body to the same dashboard, at the same pace, until it is
// killed. The handle keeps its connections alive.
//
//   min_reader PORT TOKEN BODYFILE INTERVAL_MS [OLLAMA_PORT COMFY_PORT]
#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) return 2;
  std::ifstream in(argv[3], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  const std::string report = std::string("http://127.0.0.1:") + argv[1] + "/api/agents/report";
  std::string gets[6];
  if (argc == 7) {
    const std::string ollama = std::string("http://127.0.0.1:") + argv[5];
    const std::string comfy = std::string("http://127.0.0.1:") + argv[6];
    gets[0] = ollama + "/api/version";
    gets[1] = ollama + "/api/ps";
    gets[2] = ollama + "/api/tags";
    gets[3] = comfy + "/system_stats";
    gets[4] = comfy + "/queue";
    gets[5] = comfy + "/history?max_items=8";
  }
  const auto pause = std::chrono::milliseconds(std::stoul(argv[4]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  curl_slist* post = nullptr;
  post = curl_slist_append(post, "Content-Type: application/json");
  post = curl_slist_append(post, "Accept: application/json");
  post = curl_slist_append(post, (std::string("Authorization: Bearer ") + argv[2]).c_str());
  curl_slist* get = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  for (;;) {
    if (argc == 7) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, get);
      for (const std::string& url : gets) {
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_perform(c);
      }
    }
    curl_easy_setopt(c, CURLOPT_URL, report.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, post);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_perform(c);
    std::this_thread::sleep_for(pause);
  }
}
