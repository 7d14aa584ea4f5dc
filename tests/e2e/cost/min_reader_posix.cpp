// The native reference for what one report costs: the same body posted with libcurl to
// the same dashboard at the same pace, until it is killed.
//
//   min_poster PORT TOKEN BODYFILE INTERVAL_MS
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
  if (argc != 5) return 2;
  std::ifstream in(argv[3], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), {});
  const std::string url = std::string("http://127.0.0.1:") + argv[1] + "/api/agents/report";
  const auto pause = std::chrono::milliseconds(std::stoul(argv[4]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + argv[2]).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  for (;;) {
    curl_easy_perform(c);
    std::this_thread::sleep_for(pause);
  }
}
