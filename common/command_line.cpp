#include "common/command_line.h"

#include <cstring>

#ifndef VASKEL_VERSION
#define VASKEL_VERSION "0.0.0"
#endif

std::string version_line(const char* program) {
  return std::string(program) + " " + VASKEL_VERSION;
}

OptionParser::OptionParser(int argc, char** argv, const option* options, bool stop_at_operand)
    : argc_(argc), argv_(argv), options_(options) {
  // A leading ':' makes getopt tell a missing value (':') from an unknown
  // option ('?') and print nothing itself; '+' stops at the first operand.
  short_options_ = stop_at_operand ? "+:" : ":";
  for (const option* o = options_; o->name != nullptr; ++o) {
    if (o->flag == nullptr && o->val == 'h') short_options_ += 'h';
  }
  optind = 0;  // glibc: start afresh, rereading the '+' above
  opterr = 0;
}

int OptionParser::next() {
  int index = -1;
  unknown_option_ = false;
  int c = getopt_long(argc_, argv_, short_options_.c_str(), options_, &index);
  if (c == -1) return -1;
  // The word just read, as the user wrote it but without any "=value".
  std::string word = optind > 0 && optind <= argc_ ? argv_[optind - 1] : "";
  std::string name = word.substr(0, word.find('='));
  if (c == ':') {
    error_ = name + " needs a value";
    return '?';
  }
  if (c == '?') {
    bool takes_none = false;
    for (const option* o = options_; o->name != nullptr; ++o) {
      if (name == std::string("--") + o->name && o->has_arg == no_argument) takes_none = true;
    }
    if (takes_none && word.find('=') != std::string::npos) {
      error_ = name + " takes no value";
    } else if (word.rfind("--", 0) == 0) {
      error_ = "unknown option " + name;
      unknown_option_ = true;
    } else {
      error_ = std::string("unknown option -") + static_cast<char>(optopt);
      unknown_option_ = true;
    }
    return '?';
  }
  if (index >= 0 && options_[index].has_arg == required_argument && *optarg == '\0') {
    error_ = std::string("--") + options_[index].name + " needs a value";
    return '?';
  }
  return c;
}
