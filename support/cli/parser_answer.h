#pragma once
// What the command-line parser answered by itself, kept apart from the
// parser so that callers of a program's argument reader need not see CLI11.
#include <string>

namespace vostrek::cli {

// The parser answered by itself (help, or a refused command line): what
// to write where, and the exit status.
struct ParserAnswer {
  int status = 0;
  std::string out;
  std::string err;
};

// Writes the answer's texts on standard output and error; its exit status.
int print_answer(const ParserAnswer& answer);

}  // namespace vostrek::cli
