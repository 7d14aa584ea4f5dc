// Writes the fuzz targets' seeds into corpus/<target>/ of the folder given: the answers
// and documents the tests use, in each target's input form. Run by hand when the tests'
// answers change: `fuzz_seeds fuzz/corpus`.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/collect/local_servers_test.h"
#include "internal/report/report.h"
#include "tests/support/gitea_release.h"

namespace {

using namespace vintrel;
namespace fs = std::filesystem;
namespace t = collect::testing;

fs::path root;

void seed(const std::string& target, const std::string& name, const std::string& text) {
  fs::create_directories(root / target);
  std::ofstream f(root / target / name, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\0';
    out += parts[i];
  }
  return out;
}

std::string giteaRelease(std::string_view tag, bool prerelease, bool foreignAsset) {
  test::gitea::Repo repo{"https://gitea.example.com"};
  auto r = repo.release(1, tag, "2026-12-01T09:00:00Z");
  r.prerelease = prerelease;
  r.body = "Fixes the tray's menu.\r\n\r\n* one\r\n* two";
  r.assets.push_back(repo.asset(1, "vintrel-agent.exe", 4194304,
                                repo.download(tag, "vintrel-agent.exe"), "2026-12-01T09:00:00Z"));
  r.assets.push_back(repo.asset(2, "vintrel-agent.exe.sig", 64,
                                foreignAsset ? "https://elsewhere.example.com/x.sig"
                                             : repo.download(tag, "vintrel-agent.exe.sig"),
                                "2026-12-01T09:00:00Z"));
  return base::json::encode(r).value_or("");
}

report::Report sampleReport() {
  report::Report r;
  r.sentAt = "2026-12-21T10:00:00.123Z";
  r.agent.version = "0.3.0";
  r.host = {"WORKSTATION-7",
            "Windows 11 Pro 23H2 (build 22631)",
            "AMD Ryzen 9 7950X 16-Core Processor",
            12.5,
            17179869184,
            68719476736,
            86400};
  r.gpus.push_back({0, "NVIDIA GeForce RTX 4090", "566.36", 97.0, 20401094656, 25757220864, 71.0,
                    300.5, 450.0, 30.0});
  report::Ollama o;
  o.reachable = true;
  o.version = "0.5.7";
  o.loaded.push_back({"llama3.1:8b", 6654289920, 6654289920, "2026-12-21T11:05:31+01:00", 8192});
  o.installed = 40;
  r.ollama = o;
  report::Comfy c;
  c.reachable = true;
  c.version = "0.3.10";
  c.vramBytes = 25757220864;
  c.running.push_back({"5f0c2d4e-8d1e-4a35-9d1b-100000000000", "2026-12-21T10:00:00Z"});
  c.pending = 2;
  c.recent.push_back({"5f0c2d4e-8d1e-4a35-9d1b-100000000001", "2026-12-21T09:59:00Z", true, 6});
  r.comfy = c;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  root = argv[1];

  // Ollama: version, ps, tags.
  std::vector<t::PSModel> models = t::loadedModels(3);
  models[1].size = "null";
  seed("ollama", "real", join({t::ollamaVersion(), t::ollamaPS(models), t::ollamaTags(3)}));
  seed("ollama", "none", join({t::ollamaVersion("0.1.32"), t::ollamaPS({}), t::ollamaTags(0)}));
  seed("ollama", "ps-fails", join({t::ollamaVersion(), R"(500 {"error":"boom"})"}));

  // ComfyUI: stats, queue, history, twice.
  std::string id0 = "5f0c2d4e-8d1e-4a35-9d1b-100000000000";
  std::string stats = t::comfyStats({{"cuda", "25757220864"}, {"cpu", ""}});
  std::string queue = t::comfyQueue({t::queueEntry(7, id0, 5)}, {t::queueEntry(8, "p2", 5)});
  std::string history = t::fullHistory(3, 5);
  seed("comfy", "real", join({stats, queue, history, stats, queue, history}));
  seed("comfy", "gone", join({stats, t::comfyQueue({}, {}), "{}", "503 ", "", ""}));

  // Gitea: the latest release, a pre-release, an asset elsewhere, a redirect, not found.
  seed("gitea", "release", giteaRelease("v0.4.0", false, false));
  seed("gitea", "prerelease", giteaRelease("v0.5.0-rc.1", true, false));
  seed("gitea", "foreign-asset", giteaRelease("v0.4.1", false, true));
  seed("gitea", "redirect",
       join({"302 @https://gitea.example.com/api/v1/repos/vintrel/vintrel-agent/releases/9\n",
             giteaRelease("v1.0.0", false, false)}));
  seed("gitea", "not-found",
       R"(404 {"errors":[],"message":"The target couldn't be found.","url":"x"})");

  // JSON: a report, the answers above and a configuration.
  std::string report = base::json::encode(sampleReport()).value_or("");
  seed("json", "report", report);
  seed("json", "report-indented",
       base::json::encode(sampleReport(), base::json::Style::Indented).value_or(""));
  seed("json", "ollama-ps", t::ollamaPS(models));
  seed("json", "comfy-history", t::fullHistory(1, 3));
  seed("json", "gitea", giteaRelease("v0.4.0", false, false));
  seed(
      "json", "everything",
      R"({"b":true,"i8":-128,"u16":65535,"i32":-2147483648,"u32":4294967295,)"
      R"("i64":-9223372036854775808,"u64":18446744073709551615,"d":1.5e-7,"s":"\u00e9\ud83d\ude00",)"
      R"("os":null,"od":2.5,"vs":["a","b"],"vv":[[1,2],[]],"m":{"k":{"s":"x","n":3,"small":[1,255]}},)"
      R"("oi":{"s":"y"},"vi":[{"n":null}],"raw":[1,{"a":"<&>"}],"rawMap":{"x":{"y":[true,false,null]}}})");

  // URLs: addresses users type and that releases and redirects name; then base, reference.
  for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"dashboard", "https://dashboard.example.com"},
           {"ollama", "http://127.0.0.1:11434/"},
           {"ipv6", "http://[::1%25eth0]:8188/view%3Fx/50%25?a=b#x%20y"},
           {"user", "https://name:secretpassword@gitea.example.com:3000/o/r"},
           {"relative", "../../a/./b?c#d"},
           {"opaque", "mailto:a@b"},
           {"file", "file:////evil/x"},
           {"resolve", std::string("https://h/a/b/c?q#f") + '\0' + "../../g;x?y#s"},
           {"resolve-host", std::string("https://gitea.example.com/o/r/releases") + '\0' +
                                "//elsewhere.example.com/x"},
       }) {
    seed("url", name, text);
  }

  // Flags: the commands' arguments.
  seed("flags", "pair", join({"-code", "ABCD-1234", "--allow-http", "https://d.example.com"}));
  seed("flags", "equals", join({"--code=XY", "-allow-http=false", "-port", "11434", "--", "-x"}));
  seed("flags", "help", join({"-h"}));
  seed("flags", "bad", join({"---code", "x", "-allow-http=maybe", "-port=abc"}));

  // Configuration: the file Save writes, then an address to check.
  seed("config", "paired",
       join({"{\n  \"dashboard\": \"https://dashboard.example.com\",\n  \"token\": "
             "\"vt_3q2XfP9sLm0aB7cD1eF2gH3iJ4kL5mN6\",\n  \"name\": \"WORKSTATION-7\",\n  "
             "\"ollama\": \"http://127.0.0.1:11434\",\n  \"comfy\": \"\"\n}\n",
             "https://user:hunter2hunter2@dashboard.example.com:8443/"}));
  seed("config", "unpaired",
       join({R"({"dashboard":"https://d.example.com","token":""})",
             "http://127.0.0.1:8188/comfy/"}));
  seed("config", "wrong-type",
       join({R"({"token":"vt_3q2XfP9sLm0aB7cD1eF2gH3iJ4kL5mN6","dashboard":7})", "off"}));

  // The tray: state byte, then the registry's address and name, version, update, busy.
  seed("tray", "running",
       std::string(1, '\x84') +
           join({"https://dashboard.example.com", "WORKSTATION-7", "0.3.0", "", ""}));
  seed("tray", "update",
       std::string(1, '\x02') + join({"http://[fe80::1%25eth0]:3000", "Den PC \xc3\xa9", "0.3.0",
                                      "0.4.0", "Updating\xe2\x80\xa6"}));
  seed("tray", "unpaired", std::string(1, '\x01') + join({"", "", "0.3.0", "", ""}));

  // Versions.
  seed("version", "release", join({"0.3.0", "v0.4.0", "0.4.0-rc.1"}));
  seed("version", "labels", join({"1.2.3-rc.10", "1.2.3-rc.9", "v+01.002.3-"}));
  seed("version", "big", join({"9223372036854775807.0.0", "1.2", "v1.2.3-a-b"}));
  return 0;
}
