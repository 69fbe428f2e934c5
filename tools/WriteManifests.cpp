// Writes the host's two manifests for the installers into a folder, with the
// set-up tool's own writer: qavchromemsghost.json (Chromium browsers) and
// qavchromemsghost.firefox.json, each allowing the bridge's own extension.
// Their "path" is the host's file name, relative to the manifest's folder
// (both browsers read it so on Windows), so nothing is written at install
// time. Pure C++: the release builds it for the machine it runs on.
//   write_manifests FOLDER
#include <cstdio>
#include <fstream>
#include <string>

#include "rules/setup/SetupRules.h"
#include "rules/text/Characters.h"

namespace {

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) std::fprintf(stderr, "write_manifests: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qav::setup;
  using qav::AsciiNarrow;
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_manifests FOLDER\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  const std::string host = AsciiNarrow(kHostProgram);
  return Write(folder + AsciiNarrow(kChromiumManifest), ChromiumManifest(host, {kOwnChromiumExtensionId})) &&
                 Write(folder + AsciiNarrow(kFirefoxManifest), FirefoxManifest(host, {kOwnFirefoxAddonId}))
             ? 0
             : 1;
}
