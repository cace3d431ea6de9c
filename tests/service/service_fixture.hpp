// The service tests' fixture: a fresh catalogue and secret key, and a fake service that the
// catalogue's base URL points at.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>

#include "bridge/bridge.hpp"
#include "common/secret_box.hpp"
#include "db/db.hpp"
#include "service/fake_service.hpp"
#include "service/service.hpp"
#include "support/temp_catalogue.hpp"

namespace ardeno::testing {

using namespace std::chrono_literals;

class ServiceTest : public CatalogueTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    ASSERT_TRUE(fake_.listening()) << "the fake service did not start listening";
    CatalogueTest::SetUp();
    db::sync_state_set(service::kBaseUrlKey, fake_.base());
  }

  // A command through the real router, as the page sends it.
  bridge::Reply command(std::string name, const char* payload) {
    std::promise<bridge::Reply> p;
    auto f = p.get_future();
    bridge::ReplyHandle h([&p](bridge::Reply r) { p.set_value(std::move(r)); });
    EXPECT_TRUE(bridge::route_command({std::move(name), bridge::Payload::of_json(nlohmann::json::parse(payload)), h, {}}));
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  static bool seal_and_store_token() {
    auto sealed = seal_secret("stored tok");
    if (!sealed) return false;
    db::sync_state_set(service::kTokenKey, *sealed);
    return true;
  }

  static constexpr service::Limits kQuick{1000ms, 1000ms, 1000ms};
  testing::TempDir config_;
  FakeService fake_;
};

}  // namespace ardeno::testing
