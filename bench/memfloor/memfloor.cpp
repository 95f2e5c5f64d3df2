// A minimal process for memory comparisons: it loads the libraries the agent
// loads at start, opens one MQTT connection with mutual TLS and then idles
// until it is stopped. Its resident size is the floor under the agent's.
//
//   memfloor URI CA CERT KEY USER        (password in MEMFLOOR_PASSWORD)
#include <curl/curl.h>
#include <mosquitto.h>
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
    std::printf("libraries: %s, %s\n", curl_version(), OpenSSL_version(OPENSSL_VERSION));

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // threads started below inherit the mask

    const char* password = std::getenv("MEMFLOOR_PASSWORD");
    const std::string uri = argv[1];
    const auto scheme = uri.find("://");
    const auto colon = uri.rfind(':');
    if (scheme == std::string::npos || colon <= scheme) {
        std::fprintf(stderr, "memfloor: the URI needs a scheme, a host and a port\n");
        return 2;
    }
    const std::string host = uri.substr(scheme + 3, colon - scheme - 3);
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_tls_set(client, argv[2], nullptr, argv[3], argv[4], nullptr);
    mosquitto_username_pw_set(client, argv[5], password ? password : "");
    const int rc = mosquitto_connect(client, host.c_str(), std::atoi(argv[1] + colon + 1), 30);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "memfloor: %s\n", mosquitto_strerror(rc));
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return 0;
}
