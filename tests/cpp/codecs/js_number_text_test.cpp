/*
 * Checks js_number_to_string against fixed renderings and against Node itself. The second test
 * builds a list of doubles, node_renderings() passes them through a file to a Node process, and
 * the answers are compared by position. It needs a node command that the shell can find.
 */
#include "codecs/js_number_text.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "test_util.h"

namespace tavrin::codecs {
namespace {
namespace js_number_text_test {

TEST(JsNumberText, KnownRenderings) {
  struct Case {
    double x;
    const char* text;
  };
  // Plain digits are used from 1e-6 up to just below 1e21, and an exponent outside that range,
  // hence 0.000001 but 1e-7. Past the 17 significant digits of 1.2345678901234568e20 the number is
  // filled up with zeros. Negative zero loses its sign.
  const Case cases[] = {
      {1, "1"},
      {100, "100"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {0.000001, "0.000001"},
      {1.2e-6, "0.0000012"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9007199254740992"},
      {1.2345678901234568e20, "123456789012345680000"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-0.0, "0"},
      {0.0, "0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(js_number_to_string(c.x), c.text) << c.text;
}

// Renders `values` with Node's own String(x), one line each.
std::vector<std::string> node_renderings(const std::vector<double>& values,
                                         const std::string& dir) {
  const std::string in = dir + "/bits.txt";
  {
    // The values travel as 64-bit patterns, so no decimal conversion on the way can alter them.
    // The inner scope closes the file, and so flushes it, before Node opens it.
    std::ofstream f(in);
    for (double v : values) f << std::bit_cast<uint64_t>(v) << "\n";
  }
  const std::string script =
      "const lines=require('fs').readFileSync(process.argv[1],'utf8').trim()"
      ".split('\\n');const b=Buffer.alloc(8);const out=[];"
      "for(const l of lines){b.writeBigUInt64LE(BigInt(l));"
      "out.push(String(b.readDoubleLE(0)));}"
      "process.stdout.write(out.join('\\n')+'\\n');";
  // The script stands in double quotes for the shell, so it must itself use single quotes only.
  // The path is not quoted and must not contain spaces.
  const std::string cmd = "node -e \"" + script + "\" " + in;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[128];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  pclose(p);
  return out;
}

TEST(JsNumberText, MatchesNodeOnRandomBitPatternsAndBoundaries) {
  std::vector<double> values;
  std::mt19937_64 rng(20261216);
  // Random bits reach all exponents, both signs, infinities and NaNs, which an even spread over a
  // range would hardly do.
  for (int i = 0; i < 60000; ++i)
    values.push_back(std::bit_cast<double>(rng()));
  std::uniform_real_distribution<double> unit(-1e6, 1e6);
  for (int i = 0; i < 20000; ++i) values.push_back(unit(rng));
  // The exponents run past both ends of the double range, so some values become 0 or Infinity.
  std::uniform_int_distribution<int> exp10(-330, 310);
  for (int i = 0; i < 20000; ++i)
    values.push_back(std::pow(10.0, exp10(rng)) *
                     (1 + (rng() % 1000) / 1000.0));
  // Takes the points where the notation changes with their nearest neighbours, then the smallest
  // subnormal, the largest subnormal and the smallest normal number.
  for (double v : {1e21, std::nextafter(1e21, 0.0), std::nextafter(1e21, 1e300),
                   1e-7, std::nextafter(1e-7, 0.0), std::nextafter(1e-7, 1.0),
                   1e-6, std::nextafter(1e-6, 0.0), 4.9406564584124654e-324,
                   2.2250738585072009e-308, 2.2250738585072014e-308, -0.0})
    values.push_back(v);

  testing::TempDir dir;
  std::vector<std::string> expected = node_renderings(values, dir.path());
  // Comparison by index makes sense only with one line per value. A missing Node gives no lines
  // and fails here.
  ASSERT_EQ(expected.size(), values.size())
      << "node did not render every value";
  int mismatches = 0;
  // Stops after ten mismatches to keep the report readable.
  for (size_t i = 0; i < values.size() && mismatches < 10; ++i) {
    std::string got = js_number_to_string(values[i]);
    if (got != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "bits " << std::bit_cast<uint64_t>(values[i]) << ": got "
                    << got << ", node " << expected[i];
    }
  }
}

}  // namespace js_number_text_test
}  // namespace
}  // namespace tavrin::codecs
