// The command lines of the daemon and of its tools, read one way: GNU long
// options through getopt_long, "--opt value" and "--opt=value" alike, and
// one line that says what is wrong when they cannot be read.
#ifndef COMMON_COMMAND_LINE_H_
#define COMMON_COMMAND_LINE_H_

#include <getopt.h>

#include <string>

// "PROGRAM X.Y.Z", what --version prints.
std::string version_line(const char* program);

// One pass of getopt_long over argv. Not reentrant: getopt keeps its state
// in globals, and each parser starts that state afresh.
class OptionParser {
 public:
  // `options` ends with a zeroed entry; an option's val is what next()
  // returns for it. With `stop_at_operand`, the first word that is not an
  // option ends the options (a command and its own words follow);
  // otherwise options and operands may come in any order, and "--" ends
  // the options.
  OptionParser(int argc, char** argv, const option* options, bool stop_at_operand);

  // The next option's val; -1 when the options are over; '?' when the
  // command line is wrong, with error() saying why: an unknown option, an
  // option without its value (or with an empty one), or a value given to an
  // option that takes none.
  int next();
  const char* value() const { return optarg; }
  const std::string& error() const { return error_; }
  // The last '?' was for an option the program does not know (rather than
  // a known option given a wrong value).
  bool unknown_option() const { return unknown_option_; }
  // The index in argv of the first operand, once next() returned -1.
  int operands() const { return optind; }

 private:
  int argc_;
  char** argv_;
  const option* options_;
  std::string short_options_;
  std::string error_;
  bool unknown_option_ = false;
};

#endif  // COMMON_COMMAND_LINE_H_
