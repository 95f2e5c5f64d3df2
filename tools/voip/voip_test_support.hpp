// Runs the built voice tools against the VoIP library stand-in in a
// temporary folder and reads back what they did.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace voip_testing {

std::string ToolPath(const std::string& name);

struct Result {
    bool ended = false;  // false: still running at the limit, then killed
    int status = -1;
    std::string out, err, trace;
};

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The stand-in's event script for the next run.
    void Script(const std::string& text);
    // Runs a tool with the trace and script pointed into the folder; kills it
    // when it has not ended after `limitSeconds`.
    Result Run(const std::string& tool, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, double limitSeconds = 20);

    std::string dir;
    std::string tracePath;
    std::string scriptPath;
};

std::vector<std::string> Lines(const std::string& text);
std::string Join(const std::vector<std::string>& lines);

// Bytes [offset, offset + size) of a record traced as "name(hex)", in hex;
// `nth` counts from 0 over the calls of that name.
std::string RecordBytes(const std::string& trace, const std::string& name, size_t offset,
                        size_t size, int nth = 0);

// A field the records hold in the host's byte order, given as its
// little-endian hex ("01000000" is 1): as it reads on this machine.
std::string HostOrder(const std::string& littleEndianHex);

}  // namespace voip_testing
