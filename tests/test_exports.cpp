// The shared object's dynamic symbol table: the eight C functions and nothing
// else of ours, and a SONAME that carries the major version.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

using testing_support::run;
using testing_support::shell_quote;

namespace {

// Symbols the linker defines in every shared object.
const std::set<std::string> kToolchainSymbols = {"_init", "_fini", "__bss_start", "_edata", "_end"};

const std::set<std::string> kExportedFunctions = {
    "videocut_probe",  "videocut_start",  "videocut_status", "videocut_progress",
    "videocut_result", "videocut_cancel", "videocut_free",   "videocut_version"};

struct Symbol {
  std::string type;
  std::string name;
};

// "nm -D --defined-only" lines: address, type letter, name.
std::vector<Symbol> defined_dynamic_symbols(const std::string& library) {
  int status = 0;
  const std::string output = run("nm -D --defined-only " + shell_quote(library), &status);
  EXPECT_EQ(status, 0) << output;
  std::vector<Symbol> symbols;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address;
    Symbol symbol;
    if (words >> address >> symbol.type >> symbol.name) symbols.push_back(symbol);
  }
  return symbols;
}

}  // namespace

TEST(Exports, ExactlyTheEightFunctions) {
  std::set<std::string> ours;
  for (const Symbol& symbol : defined_dynamic_symbols(VIDEOCUT_LIBRARY_FILE)) {
    if (kToolchainSymbols.count(symbol.name)) continue;
    EXPECT_EQ(symbol.type, "T") << symbol.name << " is exported but is not a function";
    ours.insert(symbol.name);
  }
  EXPECT_EQ(ours, kExportedFunctions);
}

TEST(Exports, SonameCarriesMajorVersion) {
  const std::string output = run("readelf -d " + shell_quote(VIDEOCUT_LIBRARY_FILE));
  EXPECT_NE(output.find("Library soname: [libquillfen-videocut.so.1]"), std::string::npos)
      << output;
}
