#include "sandbox/model_forwarder.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

TEST(EndpointOf, HostAndPortOfTheModelUrl) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case cases[] = {
      {"https://api.example.com", "api.example.com", "443"},
      {"http://127.0.0.1:8080/v1", "127.0.0.1", "8080"},
      {"HTTPS://Api.Example.com/", "Api.Example.com", "443"},
      {"http://user:secret@host:81/x?y#z", "host", "81"},
      {"https://[::1]:8443/v1", "::1", "8443"},
      {"http://[fe80::1]", "fe80::1", "80"},
      {"http://host?x=1:2", "host", "80"},
      {"ftp://host", nullptr, nullptr},
      {"host:80", nullptr, nullptr},
      {"http://:80", nullptr, nullptr},
      {"http://host:8x", nullptr, nullptr},
      {"http://host:123456", nullptr, nullptr},
      {"http://[::1", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto endpoint = endpoint_of(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(endpoint.ok()) << c.url;
      continue;
    }
    ASSERT_TRUE(endpoint.ok()) << c.url << ": " << endpoint.error();
    EXPECT_EQ(endpoint.value().host, c.host) << c.url;
    EXPECT_EQ(endpoint.value().port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace tavo
