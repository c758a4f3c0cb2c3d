// Form encoding of the sign-in request.
#include "platform/net/form.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace std::string_literals;

TEST(FormEscape, KeepsUnreservedAndEncodesEveryOtherByte) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"azAZ09-._~", "azAZ09-._~"},
        {"a b@c", "a+b%40c"},
        {"&=+%*/", "%26%3D%2B%25%2A%2F"},
        {"p\xc3\xa4ss \xe2\x82\xac", "p%C3%A4ss+%E2%82%AC"},
        {"\x00\n\x7f\xff"s, "%00%0A%7F%FF"},
        {"!'()#?", "%21%27%28%29%23%3F"},
    };
    // Through a one-pair form, the way every key and value is encoded.
    for (const auto& c : cases) {
        const std::pair<std::string_view, std::string_view> form[] = {{"k", c.input}};
        EXPECT_EQ(platform::net::form::encode(form), "k=" + c.expected) << c.input;
    }
}

TEST(FormEncode, SortsByKeyAndJoinsPairs) {
    const std::pair<std::string_view, std::string_view> sign_in[] = {
        {"client_id", "frontend"},  {"username", "a b@c"}, {"password", "p&w=x+y%z*/\xc3\xa9"},
        {"grant_type", "password"}, {"scope", "openid"},
    };
    EXPECT_EQ(platform::net::form::encode(sign_in),
              "client_id=frontend&grant_type=password&password=p%26w%3Dx%2By%25z%2A%2F%C3%A9"
              "&scope=openid&username=a+b%40c");

    const std::pair<std::string_view, std::string_view> empty_values[] = {{"username", ""},
                                                                          {"password", ""}};
    EXPECT_EQ(platform::net::form::encode(empty_values), "password=&username=");
    EXPECT_EQ(platform::net::form::encode({}), "");
}

TEST(FormEncode, OrdersKeysByUnsignedBytesAndKeepsTheOrderOfValuesUnderOneKey) {
    const std::pair<std::string_view, std::string_view> form[] = {
        {"b", "1"}, {"\xc3\xa9", "high"}, {"a", "3"}, {"b", "2"}, {"ab", "x"},
        {"a", "1"}, {"B", "upper"},       {"b", "0"}, {"a", "2"},
    };
    EXPECT_EQ(platform::net::form::encode(form),
              "B=upper&a=3&a=1&a=2&ab=x&b=1&b=2&b=0&%C3%A9=high");
}

}  // namespace
