// Field tables: a row reads leniently into the record's own default (whatever
// that default is), writes in table order, and writes a conditional row only
// when its condition holds.
#include "lineest/store/record_fields.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

// The defaults are mostly non-zero, so a test can tell a default that was kept from a value that
// was reset to zero or empty.
struct Sample {
  // NaN never equals itself, so this default has to be checked with std::isnan.
  double rate = kStoreNaN;
  std::int32_t state = -1;
  std::uint64_t count = 7;
  bool flag = true;
  std::string name = "none";
  std::vector<double> list{1.0};
  Band band{1, 2};
  std::optional<std::int32_t> opt;
};

// Each row ties a member to its JSON key. The order of the rows is the order of the output, so
// moving a row changes the written text.
constexpr Field<Sample> kAlways[] = {
    field<&Sample::rate>("rate"), field<&Sample::state>("state"), field<&Sample::count>("count"),
    field<&Sample::flag>("flag"), field<&Sample::name>("name"),   field<&Sample::list>("list"),
    field<&Sample::band>("band"), field<&Sample::opt>("opt"),
};

// The opt row has no condition of its own, but an empty optional is still not written.
constexpr Field<Sample> kConditional[] = {
    field<&Sample::rate>("rate", WriteWhen::positive),
    field<&Sample::state>("state", WriteWhen::known),
    field<&Sample::flag>("flag", WriteWhen::set),
    field<&Sample::name>("name", WriteWhen::set),
    field<&Sample::opt>("opt"),
};

TEST(RecordFields, WrongTypesKeepTheRecordsOwnDefaults) {
  const Sample fresh;
  const StoreReadJson wrong =
      StoreReadJson::parse(R"({"rate": "1", "state": true, "count": "3", "flag": 1, "name": 5, "opt": 2.5})");
  // None of these values is converted: "3" is not taken as a count, 1 is not taken as a flag, and
  // true is not taken as a state. For opt, 2.5 is not an integer and reads as empty.
  const Sample read = fields_from_json(StoreReadJson{{"s", wrong}}, "s", kAlways);
  EXPECT_TRUE(std::isnan(read.rate));
  EXPECT_EQ(read.state, -1);
  EXPECT_EQ(read.count, 7u);
  EXPECT_TRUE(read.flag);
  EXPECT_EQ(read.name, "none");
  // Lists, bands and optional integers are read whole: missing reads as empty.
  EXPECT_TRUE(read.list.empty());
  EXPECT_EQ(read.band.lo, 0);
  EXPECT_FALSE(read.opt.has_value());
  // A member that is not an object gives the new record untouched.
  const Sample none = fields_from_json(StoreReadJson{{"s", 4}}, "s", kAlways);
  // Unlike the missing keys above, which emptied the list, a non-object member leaves the list at
  // {1.0} and the band at {1, 2}.
  EXPECT_EQ(none.list, fresh.list);
  EXPECT_EQ(none.band.hi, fresh.band.hi);
}

TEST(RecordFields, ValuesConvertAndWriteInTableOrder) {
  // The keys stand in the reverse of table order, so the dump below can only get its order from
  // the table.
  const StoreReadJson doc = StoreReadJson::parse(
      R"({"s": {"band": [3, 4], "opt": 18446744073709551615, "list": [1, "x", 2.5], "name": "n",
                "flag": false, "count": -4, "state": 1e300, "rate": 250}})");
  const Sample read = fields_from_json(doc, "s", kAlways);
  // Out-of-range numbers are clamped to the member's type: 1e300 and 18446744073709551615 become
  // 2147483647, and -4 becomes 0 for the unsigned count. In the list, the string is skipped and
  // its neighbours stay.
  EXPECT_EQ(read.state, 2147483647);
  EXPECT_EQ(read.count, 0u);
  EXPECT_EQ(read.opt, std::optional<std::int32_t>(2147483647));
  EXPECT_EQ(read.list, (std::vector<double>{1, 2.5}));
  EXPECT_EQ(fields_to_json(read, kAlways).dump(),
            R"({"rate":250.0,"state":2147483647,"count":0,"flag":false,"name":"n","list":[1.0,2.5],)"
            R"("band":[3.0,4.0],"opt":2147483647})");
  // JSON has no NaN, so the unset rate is written as null, and the empty opt leaves no key.
  EXPECT_EQ(fields_to_json(Sample{}, kAlways).dump(),
            R"({"rate":null,"state":-1,"count":7,"flag":true,"name":"none","list":[1.0],"band":[1.0,2.0]})");
}

TEST(RecordFields, ConditionalRowsWriteOnlyWhenTheirConditionHolds) {
  struct Row {
    const char* why;
    Sample value;
    const char* json;
  };
  // state stays at -1 and opt stays empty, so with the three changes below no row has anything to
  // write.
  Sample unset;
  unset.rate = 0;
  unset.flag = false;
  unset.name = "";
  Sample set;
  // These are edge values: state 0 counts as known, and opt -1 is written because it is present,
  // whatever its sign. flag and name hold through their defaults.
  set.rate = 0.5;
  set.state = 0;
  set.opt = -1;
  const Row rows[] = {
      {"nothing holds", unset, "{}"},
      {"NaN is not positive", Sample{}, R"({"flag":true,"name":"none"})"},
      {"every condition holds", set, R"({"rate":0.5,"state":0,"flag":true,"name":"none","opt":-1})"},
  };
  for (const Row& r : rows) EXPECT_EQ(fields_to_json(r.value, kConditional).dump(), r.json) << r.why;
}

}  // namespace
}  // namespace lineest
