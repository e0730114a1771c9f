// kspipe: one request to a named pipe of the suite, its answer printed, for
// administrators and for tests.
//
//   kspipe [--wait MS] [--timeout MS] PIPE REQUEST
//   kspipe [--wait MS] [--timeout MS] PIPE -        (the request from stdin)
//
// The request goes as UTF-16 text; the answer is printed as UTF-8 with a
// line feed. Exit status: 0 when an answer came (an empty one too), 2 for a
// usage error, 3 when the pipe gave no answer (the cause goes to stderr).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kspipe {

struct Io {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
  std::function<std::string()> readAll;  // stdin
};

int Run(const std::vector<std::string>& args, const Io& io);

}  // namespace kspipe
