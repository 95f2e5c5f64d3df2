/*
 * Runs a voice tool as a separate process in a temporary folder and returns its output, exit
 * status and call trace. The trace and script paths reach the process through environment
 * variables, and the fixture keeps both files in the folder it makes for the test. A script has to
 * be written before the run that should read it. The text helpers then split the trace into lines
 * and cut byte ranges out of the records printed in it.
 */
#include "voip_test_support.hpp"

#include <stdlib.h>

#include <bit>
#include <filesystem>
#include <sstream>

#include "testing/sandbox.hpp"

namespace voip_testing {

namespace qt = quorvan_testing;

std::string ToolPath(const std::string& name) {
    return qt::BinaryDir() + "/tools/voip/" + name;
}

void ToolTest::SetUp() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "voiptools-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    tracePath = dir + "/trace";
    scriptPath = dir + "/script";
}

void ToolTest::TearDown() {
    // With an error code remove_all reports failure without throwing, so a cleanup problem does
    // not end the test.
    std::error_code ec;
    // The folder name is still empty if SetUp could not create one.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

void ToolTest::Script(const std::string& text) {
    qt::WriteFile(scriptPath, text);
}

Result ToolTest::Run(const std::string& tool, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, double limitSeconds) {
    // Removing the old trace keeps the calls of an earlier run in the same test out of this
    // result.
    std::filesystem::remove(tracePath);
    // A script stays in place for later runs of the test. An empty one is written only when none
    // exists.
    if (!qt::Exists(scriptPath)) qt::WriteFile(scriptPath, "");
    std::map<std::string, std::string> full = {
        {"VOIP_SIM_TRACE", tracePath},
        {"VOIP_SIM_SCRIPT", scriptPath},
        {"VOIP_SIM_REG_STATUS", "0"},
        // Nothing of the real machine is found by name unless a test says so.
        {"PATH", dir + "/no-programs"},
    };
    // Assignment replaces an existing entry, so a test can override any of the defaults above,
    // PATH included.
    for (const auto& [k, v] : env) full[k] = v;
    std::vector<std::string> argv = {ToolPath(tool)};
    argv.insert(argv.end(), args.begin(), args.end());

    Result r;
    qt::Process p(argv, full, dir);
    r.ended = p.Wait(std::chrono::duration<double>(limitSeconds), &r.status);
    if (!r.ended) p.Kill();
    r.out = p.Stdout();
    r.err = p.Stderr();
    r.trace = qt::ReadFile(tracePath);
    return r;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    // Every line gets a newline, the last one too, so the result can equal a whole trace that ends
    // in one.
    for (const auto& l : lines) s += l + "\n";
    return s;
}

std::string RecordBytes(const std::string& trace, const std::string& name, size_t offset,
                        size_t size, int nth) {
    const std::string head = name + "(";
    for (const auto& line : Lines(trace)) {
        // The count drops only for lines that begin with the name, because the second test is
        // skipped for the others. With nth 1 the first match is passed over and the second is
        // used.
        if (line.rfind(head, 0) != 0 || nth-- > 0) continue;
        // Cuts off the name with its opening bracket and the closing bracket, leaving two hex
        // digits per byte.
        std::string hex = line.substr(head.size(), line.size() - head.size() - 1);
        if ((offset + size) * 2 > hex.size()) return "<record too short>";
        return hex.substr(offset * 2, size * 2);
    }
    return "<no " + name + " call>";
}

std::string HostOrder(const std::string& littleEndianHex) {
    if constexpr (std::endian::native == std::endian::little) return littleEndianHex;
    std::string out;
    // Walks back two digits at a time, so bytes are reversed but digits within a byte are not:
    // "0d000000" becomes "0000000d".
    for (size_t at = littleEndianHex.size(); at >= 2; at -= 2)
        out += littleEndianHex.substr(at - 2, 2);
    return out;
}

}  // namespace voip_testing
