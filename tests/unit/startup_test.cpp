#include "services/sql.h"
#include "program/program.h"
#include "routing/schema.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <vector>

namespace {

std::string sha384_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha384(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < size; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

TEST(Startup, FacilitiesRegisterInTheFixedOrder) {
    auto builder = lark_gate::make_builder();
    EXPECT_EQ(builder.facility_names(), (std::vector<std::string_view>{"sql", "process", "log", "shell", "store",
                                                                       "window-state", "autostart", "routing", "handler"}));
}

TEST(Startup, RulesMigrationTextIsByteExact) {
    EXPECT_EQ(routing::create_rules_table_v1.size(), 705u);
    EXPECT_EQ(sha384_hex(routing::create_rules_table_v1),
              "31822c2fe8a6696e7a628fef7fa0baf30d6c7ad7fdc8e9e00995f1788b842b8bae91d93267943bd358dc1799569cae1d");
}

TEST(Startup, ConnectionStrings) {
    std::filesystem::path const dir = "/home/u/.config/x.lark-gate.app";
    EXPECT_EQ(*services::resolve_connection("sqlite:lark-gate.db", dir), dir / "lark-gate.db");
    EXPECT_EQ(*services::resolve_connection("sqlite:/var/tmp/a.db", dir), "/var/tmp/a.db");
    EXPECT_EQ(services::resolve_connection("postgres:x", dir).error(), "invalid connection url: postgres:x");
    EXPECT_EQ(services::resolve_connection("lark-gate.db", dir).error(), "invalid connection url: lark-gate.db");
}

} // namespace
