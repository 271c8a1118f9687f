// The generated files' writers on their own: a configuration snapshot, the
// settings as activation leaves them, and a publisher whose records go to
// the in-memory bus as the component's would.
#ifndef VASKEL_TESTS_SUPPORT_GENERATED_FILES_FIXTURE_H_
#define VASKEL_TESTS_SUPPORT_GENERATED_FILES_FIXTURE_H_

#include <cstdlib>
#include <memory>

#include "support/component_fixture.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/config/publisher.h"
#include "vaskel/platform/rk_client.h"
#include "vaskel/resolver/resolver.h"

class GeneratedFilesTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    publish = std::make_unique<publisher>(store, comp.get());
    platform.clear_sent();
  }
  void TearDown() override {
    for (char* value : config.values) std::free(value);
    publish.reset();
    ComponentTest::TearDown();
  }

  void set_value(unsigned int id, const char* text) {
    std::free(config.values[id]);
    config.values[id] = owned_copy(text);
  }
  void write_named() { write_named_conf(settings, "", *publish); }
  void write_resolv() { write_resolv_conf(config, settings, *publish); }

  ConfigSnapshot config;
  dns_settings settings;
  rkClient store;
  std::unique_ptr<publisher> publish;
};

#endif  // VASKEL_TESTS_SUPPORT_GENERATED_FILES_FIXTURE_H_
