#include "components/zkctrace/zkctrace.hpp"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>
#include <stdexcept>

namespace zkctrace {

std::string GetTraceString(uint8_t depth) {
    try {
        // Ten frames in all: the capture and this function are skipped, and
        // the outermost of the eight left is not listed.
        boost::stacktrace::stacktrace st(1, 8);
        if (st.empty()) throw std::runtime_error("No PCs available");
        std::string out;
        unsigned listed = 0;
        for (size_t i = 0; i + 1 < st.size(); ++i) {
            if (depth != 0 && listed == depth) break;
            const auto& f = st[i];
            if (listed) out += ',';
            out += f.source_file() + ":" + f.name() + "[" + std::to_string(f.source_line()) + "]";
            ++listed;
        }
        return out;
    } catch (const std::exception& e) {
        return std::string("TraceError: ") + e.what();
    } catch (...) {
        return "TraceError: unknown failure";
    }
}

}  // namespace zkctrace
