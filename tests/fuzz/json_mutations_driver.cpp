// Runs the reader's fuzz function over a fixed corpus where libFuzzer is not available: valid
// documents, every truncation and some byte mutations of them, deep nesting and random bytes.
// An optional argument sets the number of random mutations (default 20000).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Builds each input as a string and hands it through one helper to the fuzz function, which is
// linked in from elsewhere. Its result is ignored, so a fault shows only when it ends the process,
// and the closing line prints only if no input did that. The fixed documents and nesting cases
// come first, then the random ones, which start from those same documents or from nothing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number reads as 0, which skips the random part.
  const long mutations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const std::vector<std::string> valid = {
      R"({"lanes":[{"id":"a","gain":0.8,"pan":-0.25,"mute":false,"solo":true,
          "clips":[{"key":"k","start":0,"offset":0.5,"length":2,"gain":1}],
          "instrument":{"kind":"gm","program":1,"bank":128},"notes":[[0,1,60,100],{"on":1,"off":2,"pitch":62,"velocity":0}],
          "inserts":[{"id":"e","type":"eq","enabled":true,"eqBands":[["peaking",1000,-3,1,true]]},
                     ["r","reverb",true,{"mix":0.5}]],
          "sends":{"b":0.5},"automation":[{"target":"send","busId":"b","min":0,"max":1,
          "points":[{"time":0,"value":0},{"time":1,"value":1,"curve":"step"}]}]}],
        "buses":[{"id":"b","returnLevel":1}],"masterInserts":[]})",
      R"({"type":"setBuffer","frames":256})",
      R"(["a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",-0,1e-400,18446744073709551616,-9223372036854775808,3.5E+2,true,null])",
      R"({"lanes":[["x",1,0,false,false,[],["synth","keys"],[],[],[],[]]]})",
  };
  std::size_t runs = 0;
  for (const auto& text : valid) {
    // The bound is inclusive, so both the empty text and the whole document run.
    for (std::size_t length = 0; length <= text.size(); ++length, ++runs) run(text.substr(0, length));
  }
  for (const char* open : {"[", "{\"a\":", "[{\"b\":"}) {
    // The third opener adds two levels per repeat, so 126 repeats nest 252 deep.
    for (const int depth : {126, 127, 128, 129, 5000}) {
      std::string deep;
      for (int i = 0; i < depth; ++i) deep += open;
      run(deep);
      run(deep + "1");
      ++runs;
    }
  }
  // The standard fixes this generator's output, so a given seed and count replay the same inputs.
  std::mt19937 random(20240601);
  // Bytes are drawn singly, so multibyte sequences are usually split.
  const std::string alphabet = "{}[],:\"\\u0123456789.eE+-abfnrtlsx \n\t\x01\x7f\xc3\xa9\xed\xa0\x80\xff";
  for (long i = 0; i < mutations; ++i, ++runs) {
    std::string text;
    // Rounds 0, 4, 8 use any byte, 2, 6, 10 the alphabet, and odd ones edit a document.
    if (i % 2 == 0) {
      text.resize(random() % 48);
      for (auto& c : text) c = i % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
    } else {
      text = valid[random() % valid.size()];
      for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
        // The extra position lets an insert append and keeps the divisor above zero once text is
        // empty; erasing or overwriting there does nothing.
        const std::size_t at = random() % (text.size() + 1);
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0: text.insert(at, 1, c); break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text[at] = c;
        }
      }
    }
    run(text);
  }
  std::printf("%zu inputs read without a fault\n", runs);
  return 0;
}
