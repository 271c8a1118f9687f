// A vaskel_comp on an in-memory bus, with the fake OS and a fresh trace: the
// small world most daemon tests start from.
#ifndef VASKEL_TESTS_SUPPORT_COMPONENT_FIXTURE_H_
#define VASKEL_TESTS_SUPPORT_COMPONENT_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/fake_resolver.h"
#include "support/fake_system.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/trace/trace_log.h"

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the component (the platform accepts everything unless told
  // otherwise), its lookups resolved by `resolver`.
  void make_component();
  // Delivers everything queued on the bus to the component and, unless
  // resolver.by_hand, ends every lookup's resolution it started.
  void pump();
  // Opens the readiness gate: store ready, events set up, monitor's code 51.
  void open_gate();
  // Answers the 16 reads with `values` (id order) and completes the read.
  void read_config(const std::vector<std::string>& values);
  // The trace file's text.
  std::string trace() const;
  std::vector<std::string> trace_lines() const;

  FakeSystem sys;
  FakePlatform platform;
  FakeResolver resolver;
  std::unique_ptr<vaskel_comp> comp;
};

#endif  // VASKEL_TESTS_SUPPORT_COMPONENT_FIXTURE_H_
