// A stand-in for the HTTP backend: every request of every client in the program gets the
// next answer of a list set by the target, so the readers' real code (the client, its
// limits, the decoders) runs on the fuzzer's bytes without a socket. A target links
// answers.cpp, which defines the backend's factory in place of the platform's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vintrel::fuzz {

struct Answer {
  int status = 200;
  std::string location;  // a Location header when not empty
  std::string body;
};

// An answer from one part of an input: "NNN " in front sets the status, then "@address"
// up to a line end sets Location; the rest is the body. Anything else is a 200 body.
Answer answerOf(std::string_view part);

// The answers of the next requests, in order; once they run out, 404 with no body.
void serve(std::vector<Answer> answers);
// The paths with query of the requests made since serve.
const std::vector<std::string>& requested();

}  // namespace vintrel::fuzz
