/*
 * Builds the world each component test runs in. SetUp clears the trace and installs the fake
 * platform's in-memory bus. make_component builds the component and gives its lookups a fresh
 * resolver. open_gate and read_config queue platform frames and then call pump(), so their effects
 * are visible when they return.
 */
#include "support/component_fixture.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/trace/trace_log.h"

void ComponentTest::SetUp() {
  TraceLog::reset_for_tests();
  platform.install();
}

void ComponentTest::TearDown() {
  // The component is destroyed while its transport is still installed; only after that is the
  // process-wide bus emptied.
  comp.reset();
  Kiv_Bus::instance().use_transport(nullptr);
  TraceLog::reset_for_tests();
}

void ComponentTest::make_component() {
  comp = std::make_unique<vaskel_comp>();
  resolver = FakeResolver{};
  resolver.install(*comp);
}

void ComponentTest::pump() { resolver.settle(); }

void ComponentTest::open_gate() {
  Kiv_PayloadWriter w;
  w.address(kKivEventServer);
  platform.deliver(kiv_class::kNameService, 4, w.take(), kKivNameService);
  platform.deliver(kiv_class::kReadiness, 51);
  pump();
}

void ComponentTest::read_config(const std::vector<std::string>& values) {
  platform.deliver(kiv_class::kConfigRead, 96);
  for (unsigned int id = 0; id < values.size(); ++id) platform.deliver_value(id, values[id]);
  pump();
}

std::string ComponentTest::trace() const { return sys.read("/tmp/vaskel.out"); }

std::vector<std::string> ComponentTest::trace_lines() const {
  // Each line without its time stamp ("MM/DD HH:MM:SS.mmm ").
  std::vector<std::string> out;
  std::istringstream in(trace());
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 19 ? line.substr(19) : std::string());
  return out;
}
