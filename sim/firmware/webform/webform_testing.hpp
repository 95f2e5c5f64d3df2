// Starts the stand-in web management server for a test, inside a sandbox:
// it listens on a free port of 127.0.0.1, writes Wi-Fi values into the
// sandbox's flash store, and is killed when this object goes away.
#pragma once

#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/sandbox.hpp"

namespace webform_testing {

struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of this name (any case), or "".
    std::string Header(const std::string& name) const {
        auto lower = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        for (const auto& [k, v] : headers) {
            if (lower(k) == lower(name)) return v;
        }
        return "";
    }
};

class WebFormServer {
  public:
    // Starts the server and points the sandbox settings at it (web_port and
    // the given extra overrides), then installs them in this process.
    explicit WebFormServer(quorvan_testing::Sandbox& box,
                           std::map<std::string, std::string> overrides = {})
        : box_(box),
          process_({QUORVAN_PYTHON3, QUORVAN_WEBFORM_SCRIPT, "--settings", box.settingsFile,
                    "--flash-store", box.dir + "/flash.store", "--state", box.dir, "--hang-limit",
                    "30", "--max-life", "600"},
                   {}, box.dir) {
        const std::string portFile = box.dir + "/webform.port";
        if (!quorvan_testing::WaitFor([&] { return quorvan_testing::Exists(portFile); },
                                      std::chrono::seconds(20))) {
            throw std::runtime_error("web form stand-in did not start: " + process_.Stderr());
        }
        port_ = std::stoi(quorvan_testing::ReadFile(portFile));
        overrides["web_port"] = std::to_string(port_);
        box.WriteSettings(overrides);
        box.Install();
    }
    ~WebFormServer() {
        try {
            SetMode("");  // lets a held-back answer go before the kill
        } catch (...) {
        }
    }

    int Port() const { return port_; }

    // "hang", "delay <seconds>", "500" or "" (normal service); read by the
    // server at each request.
    void SetMode(const std::string& mode) {
        quorvan_testing::WriteFile(box_.dir + "/webform.mode", mode + "\n");
    }

    std::vector<Request> Requests() const {
        std::vector<Request> out;
        std::istringstream in(quorvan_testing::ReadFile(box_.dir + "/webform.log"));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line);
            Request r{j.at("method"), j.at("path"), {}, j.at("body")};
            for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
            out.push_back(std::move(r));
        }
        return out;
    }

    // Only the form posts (not the pages fetched after a redirect).
    std::vector<Request> Posts() const {
        std::vector<Request> out;
        for (auto& r : Requests()) {
            if (r.method == "POST") out.push_back(std::move(r));
        }
        return out;
    }

  private:
    quorvan_testing::Sandbox& box_;
    quorvan_testing::Process process_;
    int port_ = 0;
};

}  // namespace webform_testing
