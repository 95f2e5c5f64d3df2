// The client of the cloud's broker-access service: gRPC with mutual TLS.
//
// Every call reads its TLS material from the files named by the settings,
// opens a connection of its own under the access deadline, reads the first
// reply of the server stream and cancels the rest. A non-zero Status in a
// reply is returned as it is; the caller interprets it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zkcgrpc {

struct Credentials {
    std::string Login;
    std::string Hmash;
};

struct Requester {
    std::string MacAddress;
};

struct CredentialsReply {
    int32_t Status = 0;
    std::string Login;
    std::string Passwd;
    std::string UriBroker;
};

struct RemoteInfoReply {
    int32_t Status = 0;
    std::string PublicAddress;
    std::string Timestamp;
};

// A failure of the RPC layer, with its status code (grpc::StatusCode) and
// text. A stream that ends without a reply is one too, with code 0.
class RpcError : public std::runtime_error {
  public:
    RpcError(int code, const std::string& text) : std::runtime_error(text), Code(code) {}
    int Code;
};

class GrpcHandler {
  public:
    virtual ~GrpcHandler() = default;
    // The first reply of the stream; throws on any failure (RpcError, or a
    // std::runtime_error for unreadable or mismatched TLS material).
    virtual RemoteInfoReply GetRemoteInfo(const Requester& request) = 0;
    virtual CredentialsReply RequestAccess(const Credentials& request) = 0;
    // Said once the caller makes no further call, so that whatever was kept
    // ready for calls can go.
    virtual void EndOfCalls() {}
};

// A child process that makes the calls for this one. The agent calls the
// service only while it starts; made in a child, the calls leave no RPC and
// TLS code, heap or threads behind in the agent, which then runs for years.
// The child is forked, not started from a program file, so Start must be
// called while the process has a single thread and has not used gRPC yet.
// It serves one call at a time and ends when its owner is destroyed or dies.
class CallProcess {
  public:
    // Null when no child could be made; the calls then run in this process.
    static std::shared_ptr<CallProcess> Start();
    ~CallProcess();
    CallProcess(const CallProcess&) = delete;
    CallProcess& operator=(const CallProcess&) = delete;

    int Pid() const { return pid_; }

  private:
    friend class GrpcCliBrokerAccess;
    CallProcess(int pid, int fd) : pid_(pid), fd_(fd) {}
    // Makes the call in the child. False when the child cannot take it (it
    // is gone, or busy with another call), and the call was not made there.
    bool Call(char method, const std::string& request, std::string& reply);
    void end(bool kill);

    int pid_;
    int fd_;
    std::mutex mu_;
};

// The child process the broker-access calls of this process go to, or null
// to make them here (the default).
void UseCallProcess(std::shared_ptr<CallProcess> child);

// Holds nothing; a new one may be made for every use. The calls go to the
// child process in use, if any; they are made here when there is none or
// when it cannot take them.
class GrpcCliBrokerAccess : public GrpcHandler {
  public:
    RemoteInfoReply GetRemoteInfo(const Requester& request) override;
    CredentialsReply RequestAccess(const Credentials& request) override;
    // Ends the child process in use.
    void EndOfCalls() override;
};

}  // namespace zkcgrpc
