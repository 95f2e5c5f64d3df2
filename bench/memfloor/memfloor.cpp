// A minimal process for memory comparisons: it loads the libraries the agent
// loads at start, opens one MQTT connection with mutual TLS and then idles
// until it is stopped. Its resident size is the floor under the agent's.
//
//   memfloor URI CA CERT KEY USER        (password in MEMFLOOR_PASSWORD)
#include <google/protobuf/stubs/common.h>
#include <grpcpp/grpcpp.h>
#include <mqtt/async_client.h>
#include <openssl/crypto.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: memfloor URI CA CERT KEY USER (password in MEMFLOOR_PASSWORD)\n");
        return 2;
    }
    // One call into each library, so that none of them is left unloaded.
    std::printf("libraries: gRPC %s, protobuf %s, %s\n", grpc::Version().c_str(),
                google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION).c_str(),
                OpenSSL_version(OPENSSL_VERSION));

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // threads started below inherit the mask

    const char* password = std::getenv("MEMFLOOR_PASSWORD");
    mqtt::async_client client(argv[1], "memfloor", mqtt::create_options(MQTTVERSION_3_1_1));
    auto ssl = mqtt::ssl_options_builder()
                   .trust_store(argv[2])
                   .key_store(argv[3])
                   .private_key(argv[4])
                   .enable_server_cert_auth(true)
                   .finalize();
    auto options = mqtt::connect_options_builder()
                       .user_name(argv[5])
                       .password(password ? password : "")
                       .ssl(ssl)
                       .keep_alive_interval(std::chrono::seconds(30))
                       .clean_session(true)
                       .finalize();
    try {
        client.connect(options)->wait();
    } catch (const mqtt::exception& e) {
        std::fprintf(stderr, "memfloor: %s\n", e.what());
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    client.disconnect()->wait();
    return 0;
}
