#include <gtest/gtest.h>

#include "apdp/policy/entity_builder.h"
#include "policy_test_util.h"

namespace fh::apdp {
namespace {

using testing::json;
using Strings = std::vector<std::string>;

std::string show(const AttributeMap& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) {
    std::string s = k + "=";
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) s += '"' + x + '"';
          else if constexpr (std::is_same_v<T, bool>) s += x ? "true" : "false";
          else if constexpr (std::is_same_v<T, int64_t>) s += std::to_string(x);
          else {
            s += "[";
            for (size_t i = 0; i < x.size(); ++i) s += (i ? "," : "") + x[i];
            s += "]";
          }
        },
        v);
    parts.push_back(s);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + ";";
  return out;
}

TEST(EntityAttributes, TablesAndDefaults) {
  struct Case {
    std::string_view type, id, source, expected;
  } cases[] = {
      {"Agent", "a1", "{}",
       R"(allowed_tools=[];authority_class="Constrained";capabilities=[];name="a1";trust_level=1;)"},
      {"Agent", "a1",
       R"({"agent_name":"Ann","trust_level":4,"authority_class":"Autonomous","max_tokens":9,
           "capabilities":["a","b",1,null,"a"],"allowed_tools":"x","provider":"p","model":"m",
           "trust_state":"trusted","owner":"o","tenant_id":"t"})",
       R"(allowed_tools=[];authority_class="Autonomous";capabilities=[a,b,a];max_tokens=9;model="m";)"
       R"(name="Ann";owner="o";provider="p";tenant_id="t";trust_level=4;trust_state="trusted";)"},
      {"Agent", "a1", R"({"max_tokens": 2.5, "trust_level": 3.0})",
       R"(allowed_tools=[];authority_class="Constrained";capabilities=[];name="a1";trust_level=1;)"},
      {"Agent", "a1", R"({"max_tokens": 9223372036854775808, "trust_level": "3"})",
       R"(allowed_tools=[];authority_class="Constrained";capabilities=[];name="a1";trust_level=1;)"},
      {"Tool", "t1", "{}", R"(name="t1";requires_approval=false;risk_level=1;)"},
      {"Tool", "t1", R"({"tool_name":"","risk_level":2.5,"requires_approval":"true"})",
       R"(name="";requires_approval=false;risk_level=1;)"},
      {"Tool", "t1", R"({"tool_description":"d","tool_category":"c","risk_level":-3,"requires_approval":true})",
       R"(category="c";description="d";name="t1";requires_approval=true;risk_level=-3;)"},
      {"Bot", "b1", "{}", R"(name="b1";)"},
      {"Service", "s1", R"({"name":"svc","owner":"o","trust_level":2,"tenant_id":"t"})",
       R"(name="svc";owner="o";tenant_id="t";trust_level=2;)"},
      {"User", "u", R"({"email":"e","department":"d","tenant_id":"t","role":"admin"})",
       R"(department="d";email="e";tenant_id="t";)"},
      {"API", "x", R"({"api_name":"n","api_version":"v","rate_limit":5,"tenant_id":"t"})",
       R"(name="n";rate_limit=5;tenant_id="t";version="v";)"},
      {"Model", "m", R"({"model_name":"n","model_provider":"p","model_max_tokens":7,"tenant_id":"t"})",
       R"(max_tokens=7;name="n";provider="p";tenant_id="t";)"},
      {"File", "f", R"({"resource_name":"n","resource_owner":"o","classification":"c"})",
       R"(classification="c";name="n";owner="o";)"},
      {"Memory", "m", R"({"conversation_owner":"o"})", R"(owner="o";)"},
      {"Connect", "h:80", R"({"connect_scheme":"https","connect_resolved_ip":"1.2.3.4","connect_is_ip_literal":"no"})",
       R"(host="h";port=80;resolved_ip="1.2.3.4";scheme="https";)"},
      // Unlisted, lower-case or namespaced types get only "tenant_id", and only as text.
      {"agent", "a", R"({"tenant_id":"t","agent_name":"x"})", R"(tenant_id="t";)"},
      {"Ns::Agent", "a", R"({"tenant_id":"t"})", R"(tenant_id="t";)"},
      {"Group", "g", R"({"tenant_id":5})", ""},
      // A source that is not an object gives the defaults only.
      {"Tool", "t1", "null", R"(name="t1";requires_approval=false;risk_level=1;)"},
      {"Tool", "t1", R"(["tool_name"])", R"(name="t1";requires_approval=false;risk_level=1;)"},
      {"Tool", "t1", R"("tool_name")", R"(name="t1";requires_approval=false;risk_level=1;)"},
  };
  for (const auto& c : cases) {
    const auto source = json(c.source);
    const AttributeMap attrs = entity_attributes(c.type, c.id, source);
    EXPECT_EQ(show(attrs), c.expected) << c.type << " " << c.source;
    // build_entity reads the same table straight into Cedar values.
    std::vector<std::pair<std::string, cedar::Value>> want;
    for (const auto& [k, v] : attrs) want.emplace_back(k, to_cedar_value(v));
    auto built = build_entity(c.id, c.type, source);
    ASSERT_TRUE(built.has_value()) << c.type;
    EXPECT_EQ(built->attrs(), cedar::Value::record(std::move(want))) << c.type << " " << c.source;
  }
}

TEST(EntityAttributes, ConnectHostAndPortFromId) {
  struct Case {
    std::string_view id, source, host;
    int64_t port;
  } cases[] = {
      {"alpha:5432", "{}", "alpha", 5432},
      {"[::1]:443", "{}", "[::1]", 443},
      {"alpha", "{}", "unknown", 0},
      {"alpha:", "{}", "alpha", 0},
      {":8080", "{}", "", 8080},
      {"h:+80", "{}", "h", 80},
      {"h:-1", "{}", "h", -1},
      {"h:80x", "{}", "h", 0},
      {"h:+", "{}", "h", 0},
      {"h:+-1", "{}", "h", 0},
      {"h:9223372036854775807", "{}", "h", INT64_MAX},
      {"h:-9223372036854775808", "{}", "h", INT64_MIN},
      {"h:9223372036854775808", "{}", "h", 0},
      {"h:80", R"({"connect_port": 8443})", "h", 8443},
      {"h:80", R"({"connect_port": 70000})", "h", 70000},
      {"h:80", R"({"connect_port": 443.0})", "h", 80},
      {"h:80", R"({"connect_host": "other"})", "other", 80},
      {"h:80", R"({"connect_host": 1, "connect_port": 1})", "h", 1},
  };
  for (const auto& c : cases) {
    auto attrs = entity_attributes("Connect", c.id, json(c.source));
    ASSERT_TRUE(attrs.contains("host") && attrs.contains("port")) << c.id;
    EXPECT_EQ(std::get<std::string>(attrs.at("host")), c.host) << c.id << " " << c.source;
    EXPECT_EQ(std::get<int64_t>(attrs.at("port")), c.port) << c.id << " " << c.source;
  }
}

TEST(BuildEntity, InvalidTypeNameIsRefusedBeforeReadingAttributes) {
  auto e = build_entity("x", "Foo Bar", json("{}"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), ApdpError::Kind::CedarEntityCreation);
  EXPECT_TRUE(e.error().message().starts_with("Cedar entity creation error: Invalid entity type 'Foo Bar': "))
      << e.error().message();
}

TEST(BuildEntity, UidAndAttributes) {
  auto e = build_entity("", "Tool", json(R"({"tool_name": "search"})"));
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->uid().type.str(), "Tool");
  EXPECT_EQ(e->uid().id, "");
  EXPECT_TRUE(e->parents().empty());
  const cedar::Value* name = e->attrs().record_find("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->as_string(), "search");
  const cedar::Value* risk = e->attrs().record_find("risk_level");
  ASSERT_NE(risk, nullptr);
  EXPECT_EQ(risk->as_long(), 1);
}

TEST(BuildEntity, BorrowingGivesTheSameEntity) {
  const auto source = json(R"({"agent_name": "a", "capabilities": ["x", "y", "x"], "trust_level": 2,
                                "model": "m", "tool_name": "t", "tenant_id": "acme"})");
  for (std::string_view type : {"Agent", "Tool", "Connect", "Other"}) {
    auto owned = build_entity("h:1", type, source);
    auto borrowed = build_entity_borrowing("h:1", type, source);
    ASSERT_TRUE(owned.has_value() && borrowed.has_value()) << type;
    EXPECT_EQ(borrowed->uid(), owned->uid()) << type;
    EXPECT_EQ(borrowed->attrs(), owned->attrs()) << type;
  }
}

}  // namespace
}  // namespace fh::apdp
