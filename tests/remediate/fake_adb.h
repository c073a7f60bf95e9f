// A phone behind a fake adb: "devices" prints the listing given, "shell" hands what follows to
// /bin/sh as a device does (adb joins the words with blanks) with the fakes folder as the device's
// PATH, and "uninstall" prints the file uninstall.txt. Device commands (pm, am, settings, pidof) are
// further fakes in the same folder.
#pragma once

#include <fstream>
#include <string>

#include "support/fake_tools.h"

namespace remediate_test {

inline void add_fake_adb(test_support::FakeTools& tools, const std::string& devices, const std::string& before = "") {
  std::ofstream(tools.path("devices.txt"), std::ios::binary) << devices;
  tools.add_script("adb", before +
                              "[ \"$1\" = -s ] && shift 2\n"
                              "case \"$1\" in\n"
                              "  devices) /bin/cat \"$d/devices.txt\";;\n"
                              "  shell) shift; PATH=\"$d\" exec /bin/sh -c \"$*\";;\n"
                              "  uninstall) /bin/cat \"$d/uninstall.txt\";;\n"
                              "esac\n");
}

}  // namespace remediate_test
