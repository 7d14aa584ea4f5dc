// A program that only sleeps: what a process costs by itself (under Wine: Wine's share).
//
//   sleeper SECONDS
#include <chrono>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::this_thread::sleep_for(std::chrono::seconds(argc > 1 ? std::stol(argv[1]) : 3600));
  return 0;
}
