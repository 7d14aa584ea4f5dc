// The native build's stand-in payload: a program that writes "payload-ran.txt" beside
// itself with its own path, its folder and its arguments, then stays a few seconds.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 2;
  std::ofstream out(exe.parent_path() / "payload-ran.txt", std::ios::binary);
  out << "exe=" << exe.string() << "\ncwd=" << std::filesystem::current_path(ec).string()
      << "\ncmdline=";
  for (int i = 0; i < argc; ++i) out << (i ? " " : "") << argv[i];
  out << "\n";
  out.close();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return out ? 0 : 3;
}
