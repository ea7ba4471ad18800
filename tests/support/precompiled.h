// The headers most test files spend half their compile time parsing: the standard library,
// GoogleTest, asio, gRPC and the generated protocol. Compiled once and force-included into the
// tests that share its compile flags (vornix_add_test); nothing here may depend on a test.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <grpcpp/grpcpp.h>
#include <vornix/v1/vornix.grpc.pb.h>
