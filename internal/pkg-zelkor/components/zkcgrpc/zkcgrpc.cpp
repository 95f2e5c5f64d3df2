/*
 * Makes broker-access calls by encoding a request with nanopb, handing the bytes to a function
 * looked up in the HTTP module, and decoding the first reply. Both public methods follow the same
 * path: encode, call, decode, then copy the status. The TLS files are read and checked on each
 * call before anything is dialled, so bad material fails without a connection. Text fields travel
 * through callbacks that hold plain pointers to the caller's strings, so those strings must
 * outlive the encoding or decoding. No state is kept between calls; the settings are looked up
 * each time.
 */
#include "components/zkcgrpc/zkcgrpc.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "components/zkchttpboa/zkchttpboa_module.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "proto/cpebrokeraccess/cpebrokeraccess.pb.h"

namespace zkcgrpc {
namespace {

// A file that cannot be opened leaves the stream failed and throws. An empty file does not: it
// comes back as an empty string, which trustedRoots and checkPair then refuse because they find
// nothing in it.
std::string readFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " file " + path);
    return buf.str();
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the string's memory without copying it, so the text must stay alive
// and unchanged for as long as the BIO is used.
Bio memBio(const std::string& text) {
    Bio b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!b) throw std::bad_alloc();
    return b;
}

// Only the certificates of the CA text, so that nothing else in the file
// reaches the TLS layer. An empty set is refused here: no server could be
// verified with it.
std::string trustedRoots(const std::string& text, const std::string& file) {
    Bio in = memBio(text);
    Bio out(BIO_new(BIO_s_mem()));
    if (!out) throw std::bad_alloc();
    int count = 0;
    // The reader skips PEM blocks of other kinds. It returns null at the end of the text and also
    // at a certificate it cannot parse, so the roots kept are those before that point.
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, X509Free> owned(cert);
        if (PEM_write_bio_X509(out.get(), cert) != 1)
            throw std::runtime_error("cannot encode a root certificate");
        ++count;
    }
    if (count == 0) throw std::runtime_error("no trusted root certificate in " + file);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied into the result before
    // the BIO is freed.
    long len = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Refuses a certificate and key that do not belong together.
void checkPair(const std::string& certText, const std::string& keyText) {
    // Only the first certificate of the file is compared with the key, so in a file holding a
    // chain the client's own certificate has to come first.
    Bio c = memBio(certText);
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(c.get(), nullptr, nullptr, nullptr));
    if (!cert) throw std::runtime_error("the client certificate file holds no certificate");
    Bio k = memBio(keyText);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr));
    if (!key) throw std::runtime_error("the client key file holds no private key");
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        throw std::runtime_error("the client certificate and key do not form a pair");
    }
}

namespace module = zkchttpboa::module;

// The TLS material of one call, read anew each time.
struct TlsConfig {
    std::string roots, cert, key;
};

// Each problem found here is thrown as a std::runtime_error rather than an RpcError, since no call
// has been made yet. The roots are filtered, whereas the certificate and key texts are passed on
// as read once they are known to match.
TlsConfig newTlsConfig() {
    const auto& s = zkcsettings::Current();
    TlsConfig tls;
    tls.roots = trustedRoots(readFile(s.access_ca_file, "broker-access CA"), s.access_ca_file);
    tls.cert = readFile(s.access_cert_file, "broker-access certificate");
    tls.key = readFile(s.access_key_file, "broker-access key");
    checkPair(tls.cert, tls.key);
    return tls;
}

// Encoding: the request's texts through nanopb's field callbacks. proto3
// sends no empty text.
bool writeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* text = static_cast<const std::string*>(*arg);
    // Returning true without writing anything counts as success and leaves the field out of the
    // message.
    if (text->empty()) return true;
    // A tag is followed by the length and the bytes: with a field number below 16, a two-letter
    // text takes 1 + 1 + 2 = 4 bytes.
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// Stores the address of the text, not a copy, so a temporary must not be passed unless it lives
// until the encoding ends. The const_cast only satisfies the untyped argument; writeText reads it
// as const again.
pb_callback_t textOut(const std::string& text) {
    pb_callback_t cb{};
    cb.funcs.encode = writeText;
    cb.arg = const_cast<std::string*>(&text);
    return cb;
}

template <class Message>
std::string encode(const pb_msgdesc_t* fields, const Message& message) {
    // The callbacks run twice, once to measure and once to write, and must yield the same bytes
    // both times because the buffer has exactly the measured size.
    size_t size = 0;
    if (!pb_get_encoded_size(&size, fields, &message))
        throw std::runtime_error("cannot encode a broker-access request");
    std::string out(size, '\0');
    pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(out.data()), size);
    if (!pb_encode(&stream, fields, &message))
        throw std::runtime_error(std::string("cannot encode a broker-access request: ") +
                                 PB_GET_ERROR(&stream));
    return out;
}

// Decoding: each text field into its string; a field sent twice keeps the
// last, as protobuf does.
bool readText(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* text = static_cast<std::string*>(*arg);
    // nanopb gives the callback a stream limited to this one field, so bytes_left is the length of
    // the text. Assigning replaces what an earlier occurrence left.
    text->assign(stream->bytes_left, '\0');
    return pb_read(stream, reinterpret_cast<pb_byte_t*>(text->data()), text->size());
}

pb_callback_t textIn(std::string& text) {
    pb_callback_t cb{};
    cb.funcs.decode = readText;
    cb.arg = &text;
    return cb;
}

// Walks the text one character at a time. For C3 A9 the lead byte gives length 2 and value 3, and
// the next byte makes it (3 << 6) | 0x29 = 0xE9, which is at least the minimum of 0x80 and so is
// accepted. An empty text is valid.
bool validUtf8(const std::string& s) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    for (size_t i = 0; i < s.size();) {
        const unsigned char b0 = byte(i);
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a character cut off at the end of the
        // text is refused without reading past it.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // The minimum refuses characters written longer than needed: E0 80 80 gives 0, below
        // 0x800. ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000, beyond the
        // last code point.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string failureText(const char* method, int code, const std::string& desc) {
    return std::string(method) + ": rpc error: code = " + std::to_string(code) + " desc = " + desc;
}

// Decodes a reply into `message`, whose text callbacks fill `texts` (named
// for the failure text, which never shows a value). A reply that does not
// decode, or a text that is not UTF-8, fails the call as gRPC's protobuf
// does: code 13.
template <class Message>
void decode(const char* method, const std::string& reply, const pb_msgdesc_t* fields,
            Message& message,
            std::initializer_list<std::pair<const char*, const std::string*>> texts) {
    pb_istream_t stream =
        pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(reply.data()), reply.size());
    if (!pb_decode(&stream, fields, &message)) {
        throw RpcError(
            13, failureText(method, 13,
                            std::string("the reply does not decode: ") + PB_GET_ERROR(&stream)));
    }
    // The texts are filled during the decoding, so they can be checked only now. A field the reply
    // did not carry is still empty and passes.
    for (const auto& [name, text] : texts) {
        if (!validUtf8(*text)) {
            throw RpcError(13,
                           failureText(method, 13,
                                       std::string("the reply's ") + name + " is not valid UTF-8"));
        }
    }
}

// One call: the primary target, or the fallback when the primary cannot be
// dialled (a target or options that are not accepted; nothing was sent).
// Returns the first reply message.
std::string call(const char* method, const std::string& request) {
    const auto& s = zkcsettings::Current();
    const TlsConfig tls = newTlsConfig();
    // The lookup yields an untyped address, so the module's function must have exactly the
    // GrpcFunction signature.
    auto grpcCall = reinterpret_cast<module::GrpcFunction>(module::Symbol(module::kGrpcSymbol));
    module::GrpcCall c;
    c.Port = s.access_port;
    c.Method = std::string("/CpeBrokerAccess.CpeBrokerAccess/") + method;
    c.Request = request;
    c.Roots = tls.roots;
    c.Cert = tls.cert;
    c.Key = tls.key;
    c.DeadlineS = s.access_deadline_s;
    c.ReceiveLimit = kReceiveLimit;
    module::GrpcResult r;
    for (const std::string* host : {&s.access_host, &s.access_fallback_host}) {
        c.Host = *host;
        grpcCall(c, r);
        // A primary that was dialled ends the loop even if the call then failed, so a request that
        // may have been sent is not repeated at the fallback.
        if (r.Dialled) break;
    }
    // Both hosts were refused. The host and the text are those of the last attempt, so the failure
    // names the fallback.
    if (!r.Dialled) {
        const std::string why = r.Text.empty() ? "" : ": " + r.Text;
        throw RpcError(
            3,
            failureText(method, 3, "cannot dial " + c.Host + ":" + std::to_string(c.Port) + why));
    }
    // Looked at before the code: once a reply has come, it is returned whatever status is recorded
    // beside it.
    if (r.Replied) return std::move(r.Reply);
    // Code 0 without a reply is still a failure, so a caller must not take a caught RpcError with
    // code 0 for success.
    if (r.Code == 0) throw RpcError(0, std::string(method) + ": the stream ended without a reply");
    throw RpcError(r.Code, failureText(method, r.Code, r.Text));
}

}  // namespace

// The outgoing callbacks point into the request and the incoming ones into the local reply; both
// outlive the encoding and decoding done here.
CredentialsReply GrpcCliBrokerAccess::RequestAccess(const Credentials& request) {
    CpeBrokerAccess_Credentials out = CpeBrokerAccess_Credentials_init_zero;
    out.login = textOut(request.Login);
    out.hmash = textOut(request.Hmash);
    const std::string reply =
        call("RequestAccess", encode(CpeBrokerAccess_Credentials_fields, out));
    CredentialsReply r;
    CpeBrokerAccess_CredentialsReply in = CpeBrokerAccess_CredentialsReply_init_zero;
    in.login = textIn(r.Login);
    in.passwd = textIn(r.Passwd);
    in.uriBroker = textIn(r.UriBroker);
    decode("RequestAccess", reply, CpeBrokerAccess_CredentialsReply_fields, in,
           {{"login", &r.Login}, {"passwd", &r.Passwd}, {"uriBroker", &r.UriBroker}});
    // The status is a plain integer with no callback; when the reply leaves it out, it keeps the
    // zero it was initialized with.
    r.Status = in.status;
    return r;
}

// Takes the same path as RequestAccess with the other pair of messages. The method name passed
// along forms both the request path and the start of each failure text.
RemoteInfoReply GrpcCliBrokerAccess::GetRemoteInfo(const Requester& request) {
    CpeBrokerAccess_Requester out = CpeBrokerAccess_Requester_init_zero;
    out.macAddress = textOut(request.MacAddress);
    const std::string reply = call("GetRemoteInfo", encode(CpeBrokerAccess_Requester_fields, out));
    RemoteInfoReply r;
    CpeBrokerAccess_RemoteInfoReply in = CpeBrokerAccess_RemoteInfoReply_init_zero;
    in.publicAddress = textIn(r.PublicAddress);
    in.timestamp = textIn(r.Timestamp);
    decode("GetRemoteInfo", reply, CpeBrokerAccess_RemoteInfoReply_fields, in,
           {{"publicAddress", &r.PublicAddress}, {"timestamp", &r.Timestamp}});
    r.Status = in.status;
    return r;
}

}  // namespace zkcgrpc
