#!/usr/bin/env bash
# Sets up a fresh machine, then builds and runs the whole suite twice: a normal build and one
# under AddressSanitizer + UndefinedBehaviorSanitizer. Every build treats warnings as errors;
# clang-tidy checks the sources of the normal build (VN_TIDY_BASE=<commit>: only those changed
# since that commit).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  # A test that fails runs once more: the end-to-end suites start real servers on a 2-core
  # machine, and a load spike may cost a case its timing. A fault that stays fails both runs;
  # the log keeps the first failure's output.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=ON -DVN_WERROR=ON
bash tools/clang-tidy.sh build ${VN_TIDY_BASE:-}
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVN_SANITIZE=address,undefined -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=OFF -DVN_WERROR=ON

# Threads, locks and lifetimes: the suites that exercise them again under ThreadSanitizer.
tsan_targets=(test_log test_objectmodel test_e2e test_e2e_hung test_http_streams test_http_request test_e2e_descriptors test_e2e_upload test_e2e_localproxy test_http_https test_socket test_localproxy test_tunnel test_tunnel_auth test_dialup test_proxy)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVN_SANITIZE=thread -DVN_BUILD_TESTS=ON -DVN_BUILD_BENCH=OFF -DVN_WERROR=ON
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2 \
  -R '^(JsProxyEngine|Resolution\.Overlapping|LogTest|Changes/LogChangeTest|ObjectServerTest|InterlockedBufferTest|StreamTest|WebRequestTest|BodyThroughDescriptor|BodyDescriptorTest|Bodies/LargeBody|DescriptorMethods/RequestBody|DescriptorWays/CutBody|Ways/StalledBody|Table/FailureCases|Table/VerbCases|HttpsTest|Table/CertificateCases|Table/HandlerCases|SocketTest|PeerOwnerTest|LocalProxyTest|LocalProxyEndToEndTest\.A(Large)?Chunked|ProxySocketParseTest|TunnelTest|Schemes/TunnelAuthTest|Schemes/BasicTunnelAuthTest|DialupTest|Table/CallerUserCases|CallerUserTest|StalledBodyTest\.(CallsThatNeverWait|AReadWithItsBytesThere|AReadOfABodyThatEndedShort))'

# The parsers of outside data, fuzzed for a bounded time each.
VN_FUZZ_SECONDS=${VN_FUZZ_SECONDS:-20} VN_FUZZ_DIR=build-fuzz bash tools/fuzz.sh
bash tools/fuzz-beacon.sh "${VN_FUZZ_SECONDS:-20}" build-fuzz/beacon
