// For tests and the benchmark: answers shaped like those of real Ollama and ComfyUI
// servers (far more members than the readers take), and a loopback server that plays
// either of them by path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/http_server.h"

namespace vintrel::collect::testing {

// ---- Ollama ----

struct PSModel {
  std::string name = "llama3.1:8b-instruct-q4_K_M";
  std::string model = "llama3.1:8b-instruct-q4_K_M";
  std::string size = "6654289920";      // JSON as sent: a number, null, or anything
  std::string sizeVRAM = "6654289920";  // likewise
  std::string expiresAt = R"("2026-12-21T11:05:31.123456789+01:00")";
  std::string contextLength = "";  // empty: not sent (older servers)
};

inline std::string ollamaVersion(std::string_view v = "0.5.7") {
  return R"({"version":")" + std::string(v) + R"("})";
}

inline std::string details(std::string_view family, std::string_view params) {
  return R"({"parent_model":"","format":"gguf","family":")" + std::string(family) +
         R"(","families":[")" + std::string(family) + R"("],"parameter_size":")" +
         std::string(params) + R"(","quantization_level":"Q4_K_M"})";
}

inline std::string ollamaPS(const std::vector<PSModel>& models) {
  std::string out = R"({"models":[)";
  for (std::size_t i = 0; i < models.size(); ++i) {
    const PSModel& m = models[i];
    if (i > 0) out += ',';
    out += R"({"name":")" + m.name + R"(","model":")" + m.model + R"(","size":)" + m.size +
           R"(,"digest":"46e0c10c039e019119339687c3c1757cc81b9da49709a3b3924863ba87ca666e",)" +
           R"("details":)" + details("llama", "8.0B") + R"(,"expires_at":)" + m.expiresAt +
           R"(,"size_vram":)" + m.sizeVRAM;
    if (!m.contextLength.empty()) out += R"(,"context_length":)" + m.contextLength;
    out += '}';
  }
  return out + "]}";
}

// `n` models of the sizes a busy server holds; the last one kept loaded for ever
// (keep-alive -1, which expires in a year near 2318).
inline std::vector<PSModel> loadedModels(std::size_t n) {
  std::vector<PSModel> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].name = out[i].model = "model-" + std::to_string(i) + ":7b-q4_K_M";
    out[i].contextLength = i % 2 == 0 ? "8192" : "";
  }
  if (n > 0) out.back().expiresAt = R"("2318-03-28T09:52:22.372415043+02:00")";
  return out;
}

inline std::string ollamaTags(std::size_t n) {
  std::string out = R"({"models":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    std::string name = "model-" + std::to_string(i) + ":latest";
    out += R"({"name":")" + name + R"(","model":")" + name +
           R"(","modified_at":"2025-01-10T13:05:20.526358148+01:00","size":4920753328,)" +
           R"("digest":"0a8c266910232fd3291e71e5ba1e058cc5af9d411192cf88b6d30e92b6e73163",)" +
           R"("details":)" + details("qwen2", "7.6B") + "}";
  }
  return out + "]}";
}

// ---- ComfyUI ----

// "/system_stats" with these devices, each {"type", torch_vram_total as JSON or empty}.
inline std::string comfyStats(const std::vector<std::pair<std::string, std::string>>& devices,
                              std::string_view version = R"("0.3.10")") {
  std::string out =
      R"({"system":{"os":"nt","ram_total":68560826368,"ram_free":40215363584,)"
      R"("comfyui_version":)" +
      std::string(version) +
      R"(,"python_version":"3.12.7 (tags/v3.12.7:0b05ead, Oct  1 2024, 03:06:41) [MSC v.1941 64 bit (AMD64)]",)"
      R"("pytorch_version":"2.5.1+cu124","embedded_python":true,"argv":["ComfyUI\\main.py","--windows-standalone-build"]},"devices":[)";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":"cuda:)" + std::to_string(i) +
           R"( NVIDIA GeForce RTX 4090 : cudaMallocAsync","type":")" + devices[i].first +
           R"(","index":)" + std::to_string(i) +
           R"(,"vram_total":25756696576,"vram_free":24110956544)";
    if (!devices[i].second.empty()) {
      out += R"(,"torch_vram_total":)" + devices[i].second + R"(,"torch_vram_free":201326592)";
    }
    out += '}';
  }
  return out + "]}";
}

// A text-to-image prompt graph of about `nodes` nodes, as ComfyUI's front end sends it.
inline std::string promptGraph(std::size_t nodes) {
  std::string out = "{";
  for (std::size_t i = 1; i <= nodes; ++i) {
    if (i > 1) out += ',';
    std::string id = std::to_string(i);
    std::string prev = std::to_string(i > 1 ? i - 1 : 1);
    switch (i % 5) {
      case 0:
        out +=
            '"' + id +
            R"(":{"inputs":{"seed":156680208700286,"steps":20,"cfg":8,"sampler_name":"euler","scheduler":"normal","denoise":1,"model":[")" +
            prev + R"(",0],"positive":[")" + prev + R"(",0],"negative":[")" + prev +
            R"(",1],"latent_image":[")" + prev +
            R"(",0]},"class_type":"KSampler","_meta":{"title":"KSampler"}})";
        break;
      case 1:
        out +=
            '"' + id +
            R"(":{"inputs":{"ckpt_name":"sd_xl_base_1.0.safetensors"},"class_type":"CheckpointLoaderSimple","_meta":{"title":"Load Checkpoint"}})";
        break;
      case 2:
        out +=
            '"' + id +
            R"(":{"inputs":{"text":"a photo of a lighthouse at dusk, <dramatic> clouds & waves, 35mm, highly detailed","clip":[")" +
            prev +
            R"j(",1]},"class_type":"CLIPTextEncode","_meta":{"title":"CLIP Text Encode (Prompt)"}})j";
        break;
      case 3:
        out +=
            '"' + id +
            R"(":{"inputs":{"width":1024,"height":1024,"batch_size":1},"class_type":"EmptyLatentImage","_meta":{"title":"Empty Latent Image"}})";
        break;
      default:
        out += '"' + id + R"(":{"inputs":{"filename_prefix":"ComfyUI","images":[")" + prev +
               R"(",0]},"class_type":"SaveImage","_meta":{"title":"Save Image"}})";
        break;
    }
  }
  return out + "}";
}

// A queue entry as current servers send it: number, prompt id, graph, extra data,
// outputs to run.
inline std::string queueEntry(int number, std::string_view id, std::size_t nodes = 12) {
  return "[" + std::to_string(number) + ",\"" + std::string(id) + "\"," + promptGraph(nodes) +
         R"(,{"client_id":"c0a9b8e4f5d64e2a9d7a1e8b3c2f4d5e","create_time":1734775531123},["9"]])";
}

// "/queue" with these raw entries.
inline std::string comfyQueue(const std::vector<std::string>& running,
                              const std::vector<std::string>& pending) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
    return out + "]";
  };
  return R"({"queue_running":)" + list(running) + R"(,"queue_pending":)" + list(pending) + "}";
}

// A history entry's status with these messages (each [type, data] as JSON).
inline std::string status(std::string_view statusStr, const std::vector<std::string>& messages) {
  std::string out =
      R"({"status_str":")" + std::string(statusStr) + R"(","completed":true,"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) out += (i > 0 ? "," : "") + messages[i];
  return out + "]}";
}

// One message as ComfyUI writes it.
inline std::string message(std::string_view type, std::string_view id, std::string_view ms) {
  std::string data = R"({"prompt_id":")" + std::string(id) + R"(","timestamp":)" + std::string(ms);
  if (type == "execution_cached") data += R"(,"nodes":["1","2","3"])";
  if (type == "execution_error") {
    data +=
        R"(,"node_id":"5","node_type":"KSampler","executed":["1","2"],"exception_message":"CUDA out of memory","exception_type":"torch.OutOfMemoryError","traceback":["  File \"execution.py\", line 323"],"current_inputs":{"seed":[1]},"current_outputs":{})";
  }
  if (type == "execution_interrupted")
    data += R"(,"node_id":"5","node_type":"KSampler","executed":["1"])";
  return "[\"" + std::string(type) + "\"," + data + "}]";
}

// Outputs of every kind a workflow saves: images, an animation, a video, audio, text.
inline std::string allOutputs() {
  return R"({"9":{"images":[{"filename":"ComfyUI_00001_.png","subfolder":"","type":"output"},{"filename":"ComfyUI_00002_.png","subfolder":"","type":"output"}]},)"
         R"("12":{"gifs":[{"filename":"AnimateDiff_00001.mp4","subfolder":"","type":"output","format":"video/h264-mp4","frame_rate":8.0,"workflow":"AnimateDiff_00001.png","fullpath":"C:\\ComfyUI\\output\\AnimateDiff_00001.mp4"}]},)"
         R"("14":{"images":[{"filename":"ComfyUI_00003_.webp","subfolder":"","type":"output"}],"animated":[true]},)"
         R"("15":{"videos":[{"filename":"video_00001.mp4","subfolder":"video","type":"output"}]},)"
         R"("16":{"audio":[{"filename":"ComfyUI_00001_.flac","subfolder":"audio","type":"output"}]},)"
         R"("17":{"text":["a caption that is not a file"]}})";
}

// A whole history entry: its prompt (with a graph of `nodes` nodes), outputs, status.
inline std::string historyEntry(std::string_view id, std::string_view outputs,
                                std::string_view statusJSON, std::size_t nodes = 12) {
  return "\"" + std::string(id) + "\":{\"prompt\":" + queueEntry(7, id, nodes) +
         ",\"outputs\":" + std::string(outputs) + ",\"status\":" + std::string(statusJSON) +
         R"(,"meta":{"9":{"node_id":"9","display_node":"9","parent_node":null,"real_node_id":"9"}}})";
}

inline std::string comfyHistory(const std::vector<std::string>& entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i > 0 ? "," : "") + entries[i];
  return out + "}";
}

// A history of `n` finished jobs of every kind (success, error, interrupted), each with
// a prompt graph of `nodes` nodes.
inline std::string fullHistory(std::size_t n, std::size_t nodes) {
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = "5f0c2d4e-8d1e-4a35-9d1b-" + std::to_string(100000000000 + i);
    std::int64_t start = 1734775531123 + static_cast<std::int64_t>(i) * 60000;
    std::vector<std::string> messages = {
        message("execution_start", id, std::to_string(start)),
        message("execution_cached", id, std::to_string(start + 5)),
    };
    std::string str = "success";
    if (i % 4 == 1) {
      messages.push_back(message("execution_error", id, std::to_string(start + 9000)));
      str = "error";
    } else if (i % 4 == 2) {
      messages.push_back(message("execution_interrupted", id, std::to_string(start + 7000)));
      str = "error";
    } else {
      messages.push_back(message("execution_success", id, std::to_string(start + 12000)));
    }
    entries.push_back(
        historyEntry(id, str == "success" ? allOutputs() : "{}", status(str, messages), nodes));
  }
  return comfyHistory(entries);
}

// ---- A loopback server that plays a local server ----

// Answers each request target ("/api/ps", "/history?max_items=8") by its route; a
// target without one gets 404. Routes may change between reads.
class LocalServer {
 public:
  using Handler = std::function<void(const test::ReceivedRequest&, test::Connection&)>;

  LocalServer()
      : server_([this](const test::ReceivedRequest& r, test::Connection& c) {
          Handler h;
          {
            std::lock_guard lock(mu_);
            if (auto it = routes_.find(r.target); it != routes_.end()) h = it->second;
          }
          if (h) {
            h(r, c);
          } else {
            c.respond(404, "404: Not Found");
          }
        }) {}

  void on(const std::string& target, Handler h) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(h);
  }
  void answer(const std::string& target, int status, std::string body) {
    on(target, [status, body = std::move(body)](const test::ReceivedRequest&, test::Connection& c) {
      c.respond(status, body, {{"Content-Type", "application/json; charset=utf-8"}});
    });
  }
  void stall(const std::string& target) {
    on(target, [](const test::ReceivedRequest&, test::Connection& c) { c.stall(); });
  }

  std::string url(std::string_view path = "") const { return server_.url(path); }
  // The targets requested so far, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  test::HTTPServer& http() { return server_; }

 private:
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  test::HTTPServer server_;  // last: it stops before the routes go
};

}  // namespace vintrel::collect::testing
