// A stand-in nvml.dll (natively libnvidia-ml.so.1) for the NVML reader's tests: the twelve
// functions the reader binds, answering from a script in the environment variable
// VINTREL_FAKE_NVML, read again at every nvmlInit_v2. The script is a list of key=value pairs
// separated by ';':
//   count=N     devices listed (default 1)
//   init=RC     nvmlInit_v2's return code (default 0)
//   lost=I      the handle lookup of index I answers 15, GPU lost
//   driver=TEXT the driver version (default 555.85)
//   name=full   device names fill all 96 bytes, with no zero byte
// Device i reports load 10+i %, (8+i) GiB in all with 1 GiB free and (i+1) GiB used,
// 40+i °C, 123456 mW drawn of a 249500 mW limit and a fan at 30+i %. fakeNvmlCalls(name)
// tells how often a function was called. Built with FAKE_NVML_WITHOUT_FAN_SPEED, it lacks
// nvmlDeviceGetFanSpeed.
#ifdef _WIN32
#include <windows.h>
// The functions are looked up by name at run time, so each must be in the library's export table;
// extern "C" below keeps those names unmangled.
#define FAKE_EXPORT __declspec(dllexport)
#else
#include <atomic>
// Keeps the functions visible to dlsym even when the build hides symbols by default.
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int success = 0;
constexpr int invalidArgument = 2;
constexpr int uninitialized = 1;
constexpr int gpuIsLost = 15;
// Size of the device table. A script may list more: with count=20 the count call answers 20, but
// handles from index 16 on are refused.
constexpr int maxDevices = 16;

struct Script {
  unsigned count = 1;
  int init = 0;
  // -1 equals no index, so no GPU is lost unless the script names one.
  int lost = -1;
  std::string driver = "555.85";
  bool fullName = false;
};

// The address of a table element is the handle given out; its index is filled in at lookup.
struct Device {
  unsigned index;
};

Script script;
// Neither this flag nor the script is locked, so calls must come one at a time, as they do under
// the reader's mutex. Only the counters are atomic.
bool started = false;
Device devices[maxDevices];

#ifdef _WIN32
using Count = long;
void increment(Count& c) { ::InterlockedIncrement(&c); }
long value(const Count& c) { return c; }
// The process's environment as Windows keeps it: the CRT's copy misses later changes.
std::string environment(const char* name) {
  char buf[1024];
  DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
  // 0 means unset or empty. For a value that doesn't fit, Windows returns the size needed, so a
  // script of 1024 bytes or more reads as empty and the defaults apply.
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}
#else
using Count = std::atomic<long>;
void increment(Count& c) { ++c; }
long value(const Count& c) { return c.load(); }
std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
#endif

struct Counter {
  const char* name;
  Count calls;
};
// Each name must match the string its function passes to count(), since an unknown one is ignored
// silently. Nothing resets the counts, so they run on across starts while the library stays
// loaded.
Counter counters[] = {
    {"nvmlInit_v2", 0},
    {"nvmlShutdown", 0},
    {"nvmlSystemGetDriverVersion", 0},
    {"nvmlDeviceGetCount_v2", 0},
    {"nvmlDeviceGetHandleByIndex_v2", 0},
    {"nvmlDeviceGetName", 0},
    {"nvmlDeviceGetUtilizationRates", 0},
    {"nvmlDeviceGetMemoryInfo", 0},
    {"nvmlDeviceGetTemperature", 0},
    {"nvmlDeviceGetPowerUsage", 0},
    {"nvmlDeviceGetEnforcedPowerLimit", 0},
    {"nvmlDeviceGetFanSpeed", 0},
};

void count(const char* name) {
  for (Counter& c : counters) {
    if (std::strcmp(c.name, name) == 0) increment(c.calls);
  }
}

void readScript() {
  // Back to the defaults first, so a key from the previous script doesn't linger.
  script = Script{};
  const std::string text = environment("VINTREL_FAKE_NVML");
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(';'));
    // Drops the item and its ';': for "count=2;driver=550.54" that is 7 + 1 characters. The last
    // item has no ';', and min keeps the removal from passing the end, which would be undefined.
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    // Split at the first '=', so a value may hold more of them. It is copied because strtoul and
    // atoi need a terminating zero.
    std::string value(item.substr(eq + 1));
    if (key == "count")
      script.count = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    if (key == "init") script.init = std::atoi(value.c_str());
    // atoi gives 0 for text that isn't a number, so "lost=" loses GPU 0.
    if (key == "lost") script.lost = std::atoi(value.c_str());
    if (key == "driver") script.driver = value;
    if (key == "name") script.fullName = value == "full";
  }
}

// Finds the handle by comparing addresses, so a foreign pointer is never dereferenced. Null also
// when the library isn't started, which the per-device functions answer with 2.
const Device* device(void* handle) {
  for (const Device& d : devices) {
    if (&d == handle) return started ? &d : nullptr;
  }
  return nullptr;
}

}  // namespace

extern "C" {

// Must keep the layout of nvmlUtilization in nvml.h, since the reader passes a pointer to its own
// struct.
struct fakeUtilization {
  unsigned gpu;
  unsigned memory;
};
// Same order and widths as nvmlMemory: total, free, used, 64 bits each.
struct fakeMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// Counts failed starts too, and takes over the new script even when it then fails. Starts don't
// nest: one nvmlShutdown ends any number of them.
FAKE_EXPORT int nvmlInit_v2() {
  count("nvmlInit_v2");
  readScript();
  if (script.init != success) return script.init;
  started = true;
  return success;
}

FAKE_EXPORT int nvmlShutdown() {
  count("nvmlShutdown");
  if (!started) return uninitialized;
  started = false;
  return success;
}

FAKE_EXPORT int nvmlSystemGetDriverVersion(char* buf, unsigned size) {
  count("nvmlSystemGetDriverVersion");
  if (!started) return uninitialized;
  // The size must be exactly the reader's nvmlDriverVersionSize, and the version at most 79
  // characters, leaving room for the zero.
  if (buf == nullptr || size != 80 || script.driver.size() >= size) return invalidArgument;
  std::memcpy(buf, script.driver.c_str(), script.driver.size() + 1);
  return success;
}

FAKE_EXPORT int nvmlDeviceGetCount_v2(unsigned* n) {
  count("nvmlDeviceGetCount_v2");
  if (!started) return uninitialized;
  if (n == nullptr) return invalidArgument;
  *n = script.count;
  return success;
}

FAKE_EXPORT int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** handle) {
  count("nvmlDeviceGetHandleByIndex_v2");
  if (!started) return uninitialized;
  if (handle == nullptr || index >= script.count || index >= maxDevices) return invalidArgument;
  // Checked after the range, so count=2;lost=2 answers 2, not 15. The count still includes a lost
  // GPU: count=4;lost=2 yields handles for 0, 1 and 3.
  if (static_cast<int>(index) == script.lost) return gpuIsLost;
  devices[index].index = index;
  *handle = &devices[index];
  return success;
}

FAKE_EXPORT int nvmlDeviceGetName(void* handle, char* buf, unsigned size) {
  count("nvmlDeviceGetName");
  const Device* d = device(handle);
  if (d == nullptr || buf == nullptr || size != 96) return invalidArgument;
  if (script.fullName) {
    // The eight characters repeat 12 times over 96 bytes, so the reader must stop at the buffer's
    // size.
    for (unsigned k = 0; k < size; ++k) buf[k] = "RTX4090-"[k % 8];
  } else {
    std::string name = "Fake GPU " + std::to_string(d->index);
    std::memcpy(buf, name.c_str(), name.size() + 1);
  }
  return success;
}

FAKE_EXPORT int nvmlDeviceGetUtilizationRates(void* handle, fakeUtilization* u) {
  count("nvmlDeviceGetUtilizationRates");
  const Device* d = device(handle);
  if (d == nullptr || u == nullptr) return invalidArgument;
  u->gpu = 10 + d->index;
  // Unlike any load reported here (at most 25), so a reader that mixed up the two fields would
  // show it.
  u->memory = 99;
  return success;
}

FAKE_EXPORT int nvmlDeviceGetMemoryInfo(void* handle, fakeMemory* m) {
  count("nvmlDeviceGetMemoryInfo");
  const Device* d = device(handle);
  if (d == nullptr || m == nullptr) return invalidArgument;
  constexpr unsigned long long gib = 1ull << 30;
  // Free and used don't add up to the total: GPU 1 has 9 GiB, 1 free and 2 used, so a used figure
  // derived by subtraction would be 8.
  m->total = (8 + d->index) * gib;
  m->free = gib;
  m->used = (d->index + 1) * gib;
  return success;
}

FAKE_EXPORT int nvmlDeviceGetTemperature(void* handle, int sensor, unsigned* t) {
  count("nvmlDeviceGetTemperature");
  const Device* d = device(handle);
  if (d == nullptr || t == nullptr || sensor != 0) return invalidArgument;
  *t = 40 + d->index;
  return success;
}

// 123456 mW tests rounding to one decimal: 123.5 W.
FAKE_EXPORT int nvmlDeviceGetPowerUsage(void* handle, unsigned* mw) {
  count("nvmlDeviceGetPowerUsage");
  if (device(handle) == nullptr || mw == nullptr) return invalidArgument;
  *mw = 123456;
  return success;
}

// 249500 mW lies halfway between whole watts and becomes 250.
FAKE_EXPORT int nvmlDeviceGetEnforcedPowerLimit(void* handle, unsigned* mw) {
  count("nvmlDeviceGetEnforcedPowerLimit");
  if (device(handle) == nullptr || mw == nullptr) return invalidArgument;
  *mw = 249500;
  return success;
}

#ifndef FAKE_NVML_WITHOUT_FAN_SPEED
// When left out, binding fails on this name, though its counter stays in the table at 0.
FAKE_EXPORT int nvmlDeviceGetFanSpeed(void* handle, unsigned* percent) {
  count("nvmlDeviceGetFanSpeed");
  const Device* d = device(handle);
  if (d == nullptr || percent == nullptr) return invalidArgument;
  *percent = 30 + d->index;
  return success;
}
#endif

// Tests look this up with dlsym. -1 marks a name not in the table, 0 a function not called yet.
FAKE_EXPORT long fakeNvmlCalls(const char* name) {
  for (const Counter& c : counters) {
    if (std::strcmp(c.name, name) == 0) return value(c.calls);
  }
  return -1;
}

}  // extern "C"
