// File: schema/PatternCheck.cpp
// The schema-pattern check: XML Schema regular expressions read into sets of code-point ranges
// and a position automaton, whose degree of ambiguity decides the refusal.
//
// libxml2 matches a pattern facet against the whole value by backtracking over its automaton,
// and cannot be interrupted from outside. On a value it rejects, it tries every path the
// automaton has over every prefix of the value, so its time is linear when the number of paths
// over any one text is bounded, and grows as a power of the length (or exponentially) when the
// automaton is infinitely ambiguous: a*a*c against 65,536 characters takes 13 s, (a|aa)*c
// over 30 s. The check builds the automaton with one state per character position of the
// pattern (as libxml2's epsilon elimination leaves it, paths that differ only in empty steps
// being one), every state counted as final (a rejected suffix stops every path alike), and
// tests the two criteria of the literature on the degree of ambiguity:
//   - exponential: a state with two different cycles that read the same text;
//   - polynomial of degree d: a chain of d + 1 looping states p0 .. pd where each p(i) can
//     reach p(i+1), and p(i) -> p(i), p(i) -> p(i+1), p(i+1) -> p(i+1) read one same text;
//     matching then takes time of order n^(d+1) ("degree" below counts that power).
// A bounded repetition counts as the repetitions it expands to: small ones are expanded (x{2,4}
// is xx(x(x)?)?), larger ones, whose expansion libxml2's counters walk as a loop, count as
// unbounded.
#include "PatternCheck.h"

#include <kvutil/KvUStrings.h>
#include <libxml/chvalid.h>
#include <libxml/tree.h>
#include <libxml/xmlunicode.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "../KvXmlCommon.h"
#include "../kernel/Handles.h"
#include "../kernel/Limits.h"

namespace KVXML {
namespace detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Sets of code points: sorted, disjoint, non-adjacent closed ranges.
using Ranges = std::vector<std::pair<char32_t, char32_t>>;
constexpr char32_t kLastCode = 0x10FFFF;

Ranges Normalized(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& range : r) {
    if (!out.empty() && range.first <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, range.second);
      continue;
    }
    out.push_back(range);
  }
  return out;
}

Ranges Union(const Ranges& a, const Ranges& b) {
  Ranges all(a);
  all.insert(all.end(), b.begin(), b.end());
  return Normalized(std::move(all));
}

Ranges Complement(const Ranges& a) {
  Ranges out;
  char32_t next = 0;
  for (const auto& range : a) {
    if (range.first > next) out.push_back({next, range.first - 1});
    next = range.second + 1;
  }
  if (next <= kLastCode) out.push_back({next, kLastCode});
  return out;
}

Ranges Intersection(const Ranges& a, const Ranges& b) {
  Ranges out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t low = std::max(a[i].first, b[j].first);
    const char32_t high = std::min(a[i].second, b[j].second);
    if (low <= high) out.push_back({low, high});
    if (a[i].second < b[j].second)
      ++i;
    else
      ++j;
  }
  return out;
}

bool Meet(const Ranges& a, const Ranges& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::max(a[i].first, b[j].first) <= std::min(a[i].second, b[j].second)) return true;
    if (a[i].second < b[j].second)
      ++i;
    else
      ++j;
  }
  return false;
}

// The code points for which `test` answers non-zero (as libxml2's matcher reads its answer).
Ranges Scan(const std::function<int(char32_t)>& test, char32_t last = kLastCode,
            char32_t step = 1) {
  Ranges out;
  bool inside = false;
  for (char32_t code = 0; code <= last; code += step) {
    const bool in = test(code) != 0;
    if (in && !inside) out.push_back({code, code + step - 1});
    if (in) out.back().second = code + step - 1;
    inside = in;
  }
  return out;
}

struct Category {
  const char* name;
  int (*test)(int);
};
// The general categories libxml2's matcher knows; "Cn" it never matches.
const Category kCategories[] = {
    {"L", xmlUCSIsCatL},   {"Lu", xmlUCSIsCatLu}, {"Ll", xmlUCSIsCatLl}, {"Lt", xmlUCSIsCatLt},
    {"Lm", xmlUCSIsCatLm}, {"Lo", xmlUCSIsCatLo}, {"M", xmlUCSIsCatM},   {"Mn", xmlUCSIsCatMn},
    {"Mc", xmlUCSIsCatMc}, {"Me", xmlUCSIsCatMe}, {"N", xmlUCSIsCatN},   {"Nd", xmlUCSIsCatNd},
    {"Nl", xmlUCSIsCatNl}, {"No", xmlUCSIsCatNo}, {"P", xmlUCSIsCatP},   {"Pc", xmlUCSIsCatPc},
    {"Pd", xmlUCSIsCatPd}, {"Ps", xmlUCSIsCatPs}, {"Pe", xmlUCSIsCatPe}, {"Pi", xmlUCSIsCatPi},
    {"Pf", xmlUCSIsCatPf}, {"Po", xmlUCSIsCatPo}, {"Z", xmlUCSIsCatZ},   {"Zs", xmlUCSIsCatZs},
    {"Zl", xmlUCSIsCatZl}, {"Zp", xmlUCSIsCatZp}, {"S", xmlUCSIsCatS},   {"Sm", xmlUCSIsCatSm},
    {"Sc", xmlUCSIsCatSc}, {"Sk", xmlUCSIsCatSk}, {"So", xmlUCSIsCatSo}, {"C", xmlUCSIsCatC},
    {"Cc", xmlUCSIsCatCc}, {"Cf", xmlUCSIsCatCf}, {"Co", xmlUCSIsCatCo},
};

bool IsLetter(char32_t c) {
  return xmlIsBaseChar(static_cast<unsigned>(c)) || xmlIsIdeographic(static_cast<unsigned>(c));
}

// The set of a named class, built once per process from libxml2's own tables: "s", "i", "c",
// "d", "w", "." or "cat:Lu" or "block:BasicLatin". False for a category libxml2 does not know.
bool NamedSet(const std::string& key, Ranges* out) {
  static std::mutex mutex;
  static auto* sets = new std::map<std::string, Ranges>;  // lives for the process
  std::lock_guard<std::mutex> lock(mutex);
  const auto known = sets->find(key);
  if (known != sets->end()) {
    *out = known->second;
    return true;
  }
  Ranges set;
  if (key == "s") {
    set = Normalized({{'\t', '\t'}, {'\n', '\n'}, {'\r', '\r'}, {' ', ' '}});
  } else if (key == ".") {
    set = Complement(Normalized({{'\n', '\n'}, {'\r', '\r'}}));
  } else if (key == "i") {
    set = Scan([](char32_t c) { return IsLetter(c) || c == '_' || c == ':'; }, 0xFFFF);
  } else if (key == "c") {
    set = Scan(
        [](char32_t c) {
          const unsigned u = static_cast<unsigned>(c);
          return IsLetter(c) || xmlIsDigit(u) || c == '.' || c == '-' || c == '_' || c == ':' ||
                 xmlIsCombining(u) || xmlIsExtender(u);
        },
        0xFFFF);
  } else if (key == "d") {
    set = Scan([](char32_t c) { return xmlUCSIsCatNd(static_cast<int>(c)); });
  } else if (key == "w") {
    set = Complement(Scan([](char32_t c) {
      const int i = static_cast<int>(c);
      return xmlUCSIsCatP(i) || xmlUCSIsCatZ(i) || xmlUCSIsCatC(i);
    }));
  } else if (key == "cat:Cn") {
    // libxml2 matches no character as unassigned.
  } else if (key.compare(0, 4, "cat:") == 0) {
    const Category* category = nullptr;
    for (const Category& c : kCategories)
      if (key.compare(4, std::string::npos, c.name) == 0) category = &c;
    if (!category) return false;
    set = Scan([category](char32_t c) { return category->test(static_cast<int>(c)); });
  } else if (key.compare(0, 6, "block:") == 0) {
    // Blocks start and end at multiples of 16. A name libxml2 does not know it matches with
    // every character (its lookup answers -1, which the matcher takes as a match).
    const std::string name = key.substr(6);
    set = Scan([&name](char32_t c) { return xmlUCSIsBlock(static_cast<int>(c), name.c_str()); },
               kLastCode, 16);
  } else {
    return false;
  }
  (*sets)[key] = set;
  *out = std::move(set);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The pattern read into a tree.
constexpr unsigned kUnbounded = UINT_MAX;

struct Node {
  enum Kind { kEmpty, kSet, kSequence, kChoice, kRepeat } kind = kEmpty;
  int set = -1;  // kSet: index into the reader's sets
  std::vector<int> children;
  unsigned min = 1;
  unsigned max = 1;
  bool counted = false;  // written {n,m}: libxml2 counts its repetitions
};

class Reader {
 public:
  explicit Reader(const std::string& pattern) {
    const std::wstring wide = KvUUtf8::ToWide(pattern.c_str());
    m_p.assign(wide.begin(), wide.end());
  }
  // The root node, or -1 with Error() set.
  int Read() {
    const int root = RegExp();
    if (m_error.empty() && m_at < m_p.size()) Fail("an unexpected ')'");
    return m_error.empty() ? root : -1;
  }
  const std::string& Error() const { return m_error; }
  std::vector<Node>& Nodes() { return m_nodes; }
  std::vector<Ranges>& Sets() { return m_sets; }

 private:
  bool More() const { return m_at < m_p.size() && m_error.empty(); }
  char32_t Peek(std::size_t ahead = 0) const {
    return m_at + ahead < m_p.size() ? m_p[m_at + ahead] : 0;
  }
  void Fail(const std::string& what) {
    if (m_error.empty()) m_error = what + " at character " + std::to_string(m_at + 1);
  }
  int Add(Node node) {
    m_nodes.push_back(std::move(node));
    return static_cast<int>(m_nodes.size()) - 1;
  }
  // Equal sets share one index, so that the tests of two sets meeting are few.
  int AddSet(Ranges set) {
    auto known = m_set_index.find(set);
    if (known == m_set_index.end()) {
      known = m_set_index.emplace(set, static_cast<int>(m_sets.size())).first;
      m_sets.push_back(std::move(set));
    }
    Node node;
    node.kind = Node::kSet;
    node.set = known->second;
    return Add(node);
  }

  int RegExp() {
    Node choice;
    choice.kind = Node::kChoice;
    choice.children.push_back(Branch());
    while (More() && Peek() == '|') {
      ++m_at;
      choice.children.push_back(Branch());
    }
    return choice.children.size() == 1 ? choice.children[0] : Add(choice);
  }
  int Branch() {
    Node sequence;
    sequence.kind = Node::kSequence;
    while (More() && Peek() != '|' && Peek() != ')') sequence.children.push_back(Piece());
    return Add(sequence);
  }
  int Piece() {
    const int atom = Atom();
    if (!More()) return atom;
    Node repeat;
    repeat.kind = Node::kRepeat;
    repeat.children.push_back(atom);
    const char32_t c = Peek();
    if (c == '?' || c == '*' || c == '+') {
      ++m_at;
      repeat.min = c == '+' ? 1 : 0;
      repeat.max = c == '?' ? 1 : kUnbounded;
      return Add(repeat);
    }
    if (c != '{') return atom;
    ++m_at;
    repeat.counted = true;
    repeat.min = Number();
    repeat.max = repeat.min;
    if (Peek() == ',') {
      ++m_at;
      repeat.max = Peek() == '}' ? kUnbounded : Number();
    }
    if (Peek() != '}' || repeat.max < repeat.min) Fail("a malformed quantifier");
    ++m_at;
    return Add(repeat);
  }
  unsigned Number() {
    if (Peek() < '0' || Peek() > '9') Fail("a quantifier without its number");
    unsigned long long value = 0;
    while (Peek() >= '0' && Peek() <= '9') {
      value = std::min<unsigned long long>(value * 10 + (Peek() - '0'), kUnbounded - 1);
      ++m_at;
    }
    return static_cast<unsigned>(value);
  }
  int Atom() {
    const char32_t c = Peek();
    ++m_at;
    switch (c) {
      case '(': {
        const int inner = RegExp();
        if (Peek() != ')') Fail("a group without its ')'");
        ++m_at;
        return inner;
      }
      case '[':
        return AddSet(ClassBody());
      case '.': {
        Ranges set;
        NamedSet(".", &set);
        return AddSet(set);
      }
      case '\\': {
        Ranges set;
        Escape(&set);
        return AddSet(set);
      }
      case '?':
      case '*':
      case '+':
      case ']':
        --m_at;
        Fail("a misplaced '" + std::string(1, static_cast<char>(c)) + "'");
        ++m_at;
        return Add(Node());
      default:
        return AddSet(Ranges{{c, c}});
    }
  }
  // After a backslash: true for a single character (in `set`), false for a class.
  bool Escape(Ranges* set) {
    const char32_t c = Peek();
    ++m_at;
    char32_t single = 0;
    switch (c) {
      case 'n':
        single = '\n';
        break;
      case 'r':
        single = '\r';
        break;
      case 't':
        single = '\t';
        break;
      case 's':
      case 'i':
      case 'c':
      case 'd':
      case 'w':
        NamedSet(std::string(1, static_cast<char>(c)), set);
        return false;
      case 'S':
      case 'I':
      case 'C':
      case 'D':
      case 'W':
        NamedSet(std::string(1, static_cast<char>(c - 'A' + 'a')), set);
        *set = Complement(*set);
        return false;
      case 'p':
      case 'P':
        *set = Property();
        if (c == 'P') *set = Complement(*set);
        return false;
      default:
        if (c == 0 || !std::strchr("\\|.-^?*+{}()[]", static_cast<int>(c))) {
          Fail("an unknown escape");
          return false;
        }
        single = c;
    }
    *set = Ranges{{single, single}};
    return true;
  }
  // "{L}", "{IsBasicLatin}" after \p or \P.
  Ranges Property() {
    Ranges set;
    if (Peek() != '{') {
      Fail("a property without its '{'");
      return set;
    }
    std::string name;
    for (++m_at; More() && Peek() != '}'; ++m_at) {
      if (Peek() > 0x7F) break;
      name += static_cast<char>(Peek());
    }
    if (Peek() != '}') {
      Fail("a property without its '}'");
      return set;
    }
    ++m_at;
    const std::string key =
        name.compare(0, 2, "Is") == 0 ? "block:" + name.substr(2) : "cat:" + name;
    if (!NamedSet(key, &set)) Fail("an unknown property '" + name + "'");
    return set;
  }
  // A class after its '[': a group, negated or not, and what a nested class subtracts from it.
  Ranges ClassBody() {
    const bool negated = Peek() == '^';
    if (negated) ++m_at;
    Ranges group;
    bool first = true;
    for (;;) {
      if (!More()) {
        Fail("a class without its ']'");
        return group;
      }
      const char32_t c = Peek();
      if (c == ']' && !first) {
        ++m_at;
        return negated ? Complement(group) : group;
      }
      if (c == '-' && Peek(1) == '[' && !first) {
        m_at += 2;
        const Ranges subtracted = ClassBody();
        if (Peek() != ']') Fail("a subtraction that does not end its class");
        ++m_at;
        return Intersection(negated ? Complement(group) : group, Complement(subtracted));
      }
      first = false;
      Ranges item;
      if (!ClassChar(&item)) {
        group = Union(group, item);
        continue;
      }
      if (Peek() == '-' && Peek(1) != ']' && Peek(1) != '[' && m_at + 1 < m_p.size()) {
        ++m_at;
        Ranges high;
        if (!ClassChar(&high) || high[0].first < item[0].first) {
          Fail("a malformed range");
          return group;
        }
        item = Ranges{{item[0].first, high[0].first}};
      }
      group = Union(group, item);
    }
  }
  // One member of a class: true for a single character, false for a class escape.
  bool ClassChar(Ranges* item) {
    const char32_t c = Peek();
    ++m_at;
    if (c == '\\') return Escape(item);
    *item = Ranges{{c, c}};
    return true;
  }

  std::u32string m_p;
  std::size_t m_at = 0;
  std::string m_error;
  std::vector<Node> m_nodes;
  std::vector<Ranges> m_sets;
  std::map<Ranges, int> m_set_index;
};

// ---------------------------------------------------------------------------------------------
// The position automaton: state 0 starts; state p + 1 has just read position p. Its bounds
// are in kernel/Limits.h.

struct Fragment {
  std::vector<int> first;
  std::vector<int> last;
  bool nullable = true;
};

class Builder {
 public:
  Builder(const std::vector<Node>& nodes) : m_nodes(nodes) {}
  std::vector<int> position_set;  // the set each position reads
  // The steps from each position: the position that may follow, and 0 or the repetition whose
  // counter the step advances (libxml2 keeps such steps apart from the others).
  std::vector<std::vector<std::pair<int, int>>> follow;
  std::vector<int> start;  // positions a match may start with
  bool too_large = false;

  void Build(int root) { start = Make(root).first; }

  // Positions a node takes once expanded (capped).
  std::size_t Size(int index) {
    const Node& node = m_nodes[static_cast<std::size_t>(index)];
    switch (node.kind) {
      case Node::kEmpty:
        return 0;
      case Node::kSet:
        return 1;
      case Node::kRepeat: {
        const std::size_t body = Size(node.children[0]);
        return Expanded(node, body) ? body * node.max : body;
      }
      default: {
        std::size_t total = 0;
        for (int child : node.children)
          total = std::min(total + Size(child), kPatternMaxPositions + 1);
        return total;
      }
    }
  }

 private:
  bool Expanded(const Node& node, std::size_t body) const {
    if (node.max == kUnbounded) return false;
    if (node.max <= 1) return true;
    const bool one_set = m_nodes[static_cast<std::size_t>(node.children[0])].kind == Node::kSet;
    return node.max <= (one_set ? kPatternExpandedCopiesOfSet : kPatternExpandedCopiesOfGroup) &&
           body * node.max <= kPatternExpandedPositions;
  }
  static void Join(std::vector<int>* to, const std::vector<int>& from) {
    to->insert(to->end(), from.begin(), from.end());
  }
  void Link(const std::vector<int>& from, const std::vector<int>& to, int counter) {
    for (int l : from)
      for (int f : to) follow[static_cast<std::size_t>(l)].push_back({f, counter});
  }
  Fragment Sequence(Fragment a, const Fragment& b) {
    Link(a.last, b.first, 0);
    Fragment out;
    out.first = a.first;
    if (a.nullable) Join(&out.first, b.first);
    out.last = b.last;
    if (b.nullable) Join(&out.last, a.last);
    out.nullable = a.nullable && b.nullable;
    return out;
  }
  Fragment Make(int index) {
    const Node& node = m_nodes[static_cast<std::size_t>(index)];
    Fragment out;
    switch (node.kind) {
      case Node::kEmpty:
        return out;
      case Node::kSet: {
        if (position_set.size() >= kPatternMaxPositions) {
          too_large = true;
          return out;
        }
        const int p = static_cast<int>(position_set.size());
        position_set.push_back(node.set);
        follow.emplace_back();
        out.first = out.last = {p};
        out.nullable = false;
        return out;
      }
      case Node::kSequence:
        for (int child : node.children) out = Sequence(std::move(out), Make(child));
        return out;
      case Node::kChoice:
        out.nullable = false;
        for (int child : node.children) {
          const Fragment branch = Make(child);
          Join(&out.first, branch.first);
          Join(&out.last, branch.last);
          out.nullable = out.nullable || branch.nullable;
        }
        return out;
      case Node::kRepeat:
        return Repeat(node);
    }
    return out;
  }
  Fragment Repeat(const Node& node) {
    const int body = node.children[0];
    if (node.max == 0 || too_large) return Fragment();
    if (Expanded(node, Size(body))) {
      // x{n,m}: n copies, then m - n nested optional ones.
      Fragment tail;
      for (unsigned k = node.max; k >= 1; --k) {
        Fragment copy = Sequence(Make(body), tail);
        if (k > node.min) copy.nullable = true;
        tail = std::move(copy);
      }
      return tail;
    }
    Fragment loop = Make(body);
    Link(loop.last, loop.first, node.counted ? ++m_counters : 0);
    if (node.min == 0) loop.nullable = true;
    return loop;
  }

  const std::vector<Node>& m_nodes;
  int m_counters = 0;
};

// ---------------------------------------------------------------------------------------------
// Strongly connected components of a graph given by its successors, iteratively (Tarjan).
// Answers the component of each node reached from `roots` (-1 for the rest); components are
// numbered in reverse topological order (a component's successors have lower numbers).
std::vector<int> Components(std::size_t nodes, const std::vector<std::size_t>& roots,
                            const std::function<void(std::size_t, std::vector<std::size_t>*)>& next,
                            std::size_t* work) {
  std::vector<int> component(nodes, -1);
  std::vector<int> index(nodes, -1);
  std::vector<int> low(nodes, 0);
  std::vector<char> on_stack(nodes, 0);
  std::vector<std::size_t> stack;
  struct Frame {
    std::size_t node;
    std::vector<std::size_t> successors;
    std::size_t at;
  };
  std::vector<Frame> frames;
  int counter = 0;
  int components = 0;
  for (std::size_t root : roots) {
    if (index[root] >= 0) continue;
    frames.push_back({root, {}, 0});
    index[root] = low[root] = counter++;
    stack.push_back(root);
    on_stack[root] = 1;
    next(root, &frames.back().successors);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.at < frame.successors.size()) {
        const std::size_t to = frame.successors[frame.at++];
        if (++*work > kPatternWorkBudget) return {};
        if (index[to] < 0) {
          index[to] = low[to] = counter++;
          stack.push_back(to);
          on_stack[to] = 1;
          frames.push_back({to, {}, 0});
          next(to, &frames.back().successors);
        } else if (on_stack[to]) {
          low[frame.node] = std::min(low[frame.node], index[to]);
        }
        continue;
      }
      const std::size_t node = frame.node;
      if (low[node] == index[node]) {
        for (;;) {
          const std::size_t member = stack.back();
          stack.pop_back();
          on_stack[member] = 0;
          component[member] = components;
          if (member == node) break;
        }
        ++components;
      }
      frames.pop_back();
      if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[node]);
    }
  }
  return component;
}

enum class Ambiguity { kFinite, kPolynomial, kExponential, kTooLarge };

struct Judgement {
  Ambiguity ambiguity = Ambiguity::kFinite;
  int degree = 1;  // of the matching time
};

class Analysis {
 public:
  Analysis(const Builder& automaton, const std::vector<Ranges>& sets)
      : m_a(automaton), m_sets(sets), m_n(automaton.position_set.size()) {}

  Judgement Judge() {
    Judgement verdict;
    TakeSteps();
    std::vector<std::size_t> roots;
    for (int p : m_a.start)
      if (!Set(p).empty()) roots.push_back(static_cast<std::size_t>(p));
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    m_scc = Components(
        m_n, roots, [this](std::size_t p, std::vector<std::size_t>* out) { *out = m_follow[p]; },
        &m_work);
    if (m_work > kPatternWorkBudget) return {Ambiguity::kTooLarge, 0};
    int count = 0;
    for (int c : m_scc) count = std::max(count, c + 1);
    std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(count));
    for (std::size_t p = 0; p < m_n; ++p)
      if (m_scc[p] >= 0) members[static_cast<std::size_t>(m_scc[p])].push_back(p);
    std::vector<char> looping(static_cast<std::size_t>(count), 0);
    for (std::size_t p = 0; p < m_n; ++p)
      for (std::size_t q : m_follow[p])
        if (m_scc[p] >= 0 && m_scc[p] == m_scc[q]) looping[static_cast<std::size_t>(m_scc[p])] = 1;

    for (int c = 0; c < count; ++c) {
      if (!looping[static_cast<std::size_t>(c)]) continue;
      if (TwoCycles(members[static_cast<std::size_t>(c)])) return {Ambiguity::kExponential, 0};
      if (m_work > kPatternWorkBudget) return {Ambiguity::kTooLarge, 0};
    }
    // The longest chain of looping components, each pair of neighbours reading one text both
    // in their loops and on their way: successors have lower numbers, so a component's chain
    // is known before those that reach it.
    std::vector<int> chain(static_cast<std::size_t>(count), 0);
    int longest = 0;
    for (int a = 0; a < count; ++a) {
      if (!looping[static_cast<std::size_t>(a)]) continue;
      const std::vector<char> ahead = Reached(members[static_cast<std::size_t>(a)], false);
      for (int b = 0; b < a; ++b) {
        if (!looping[static_cast<std::size_t>(b)] ||
            chain[static_cast<std::size_t>(b)] + 1 <= chain[static_cast<std::size_t>(a)])
          continue;
        const std::vector<std::size_t>& to = members[static_cast<std::size_t>(b)];
        if (!ahead[to[0]]) continue;
        if (Chained(members[static_cast<std::size_t>(a)], to, ahead))
          chain[static_cast<std::size_t>(a)] = chain[static_cast<std::size_t>(b)] + 1;
        if (m_work > kPatternWorkBudget) return {Ambiguity::kTooLarge, 0};
      }
      longest = std::max(longest, chain[static_cast<std::size_t>(a)]);
    }
    if (longest > 0) {
      verdict.ambiguity = Ambiguity::kPolynomial;
      verdict.degree = longest + 1;
    }
    return verdict;
  }

 private:
  // The automaton's steps as a graph: each position's successors once, and apart those reached
  // by two different steps. Positions that read nothing are never entered.
  void TakeSteps() {
    m_follow.assign(m_n, {});
    m_parallel.assign(m_n, {});
    for (std::size_t p = 0; p < m_n; ++p) {
      std::vector<std::pair<int, int>> steps;
      for (const auto& step : m_a.follow[p])
        if (!Set(step.first).empty()) steps.push_back(step);
      std::sort(steps.begin(), steps.end());
      steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto q = static_cast<std::size_t>(steps[i].first);
        if (i > 0 && steps[i - 1].first == steps[i].first) {
          if (m_parallel[p].empty() || m_parallel[p].back() != q) m_parallel[p].push_back(q);
          continue;
        }
        m_follow[p].push_back(q);
      }
    }
  }
  const Ranges& Set(int p) const {
    return m_sets[static_cast<std::size_t>(m_a.position_set[static_cast<std::size_t>(p)])];
  }
  bool Meet2(std::size_t p, std::size_t q) {
    const auto a = static_cast<std::size_t>(m_a.position_set[p]);
    const auto b = static_cast<std::size_t>(m_a.position_set[q]);
    const std::size_t count = m_sets.size();
    if (m_meet.empty()) m_meet.assign(count * count, -1);
    signed char& known = m_meet[a * count + b];
    if (known < 0) known = Meet(m_sets[a], m_sets[b]) ? 1 : 0;
    return known != 0;
  }
  bool Meet3(std::size_t p, std::size_t q, std::size_t r) {
    if (!Meet2(p, q) || !Meet2(q, r) || !Meet2(p, r)) return false;
    const int a = m_a.position_set[p];
    const int b = m_a.position_set[q];
    const int c = m_a.position_set[r];
    int key[3] = {a, b, c};
    std::sort(key, key + 3);
    const auto known = m_meet3.find({key[0], key[1], key[2]});
    if (known != m_meet3.end()) return known->second;
    const bool meet =
        Meet(Intersection(m_sets[static_cast<std::size_t>(a)], m_sets[static_cast<std::size_t>(b)]),
             m_sets[static_cast<std::size_t>(c)]);
    m_meet3[{key[0], key[1], key[2]}] = meet;
    return meet;
  }

  // Whether some state of the component has two different cycles reading one text: in the
  // graph of pairs of its states, a pair of two different states shares a component with a
  // pair of one state twice.
  bool TwoCycles(const std::vector<std::size_t>& members) {
    const std::size_t k = members.size();
    std::vector<int> local(m_n, -1);
    for (std::size_t i = 0; i < k; ++i) local[members[i]] = static_cast<int>(i);
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < k; ++i) roots.push_back(i * k + i);
    const std::vector<int> pairs = Components(
        k * k, roots,
        [&](std::size_t node, std::vector<std::size_t>* out) {
          out->clear();
          const std::size_t x = members[node / k];
          const std::size_t y = members[node % k];
          for (std::size_t x2 : m_follow[x]) {
            if (local[x2] < 0) continue;
            for (std::size_t y2 : m_follow[y]) {
              if (local[y2] < 0 || !Meet2(x2, y2)) continue;
              out->push_back(static_cast<std::size_t>(local[x2]) * k +
                             static_cast<std::size_t>(local[y2]));
            }
          }
        },
        &m_work);
    if (pairs.empty()) return false;
    std::map<int, std::pair<bool, bool>> seen;  // component: (one state twice, two states)
    for (std::size_t node = 0; node < k * k; ++node) {
      if (pairs[node] < 0) continue;
      auto& kinds = seen[pairs[node]];
      (node / k == node % k ? kinds.first : kinds.second) = true;
      if (kinds.first && kinds.second) return true;
    }
    // Two steps between the same states, inside a cycle, are two cycles too.
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t q : m_parallel[members[i]])
        if (local[q] >= 0 && pairs[i * k + i] >= 0 &&
            pairs[i * k + i] == pairs[static_cast<std::size_t>(local[q]) * (k + 1)])
          return true;
    return false;
  }

  // The states reached from `from` (or, backwards, those reaching it).
  std::vector<char> Reached(const std::vector<std::size_t>& from, bool backwards) {
    std::vector<std::vector<std::size_t>> edges;
    if (backwards) {
      edges.assign(m_n, {});
      for (std::size_t p = 0; p < m_n; ++p)
        for (std::size_t q : m_follow[p]) edges[q].push_back(p);
    }
    const auto& graph = backwards ? edges : m_follow;
    std::vector<char> reached(m_n, 0);
    std::vector<std::size_t> todo(from);
    for (std::size_t p : from) reached[p] = 1;
    while (!todo.empty()) {
      const std::size_t p = todo.back();
      todo.pop_back();
      for (std::size_t q : graph[p])
        if (!reached[q]) reached[q] = 1, todo.push_back(q);
    }
    return reached;
  }

  // Whether states p of `a` and q of `b` exist with p -> p, p -> q and q -> q reading one
  // text: a path from (p, p, q) to (p, q, q) in the graph of triples, whose first member stays
  // in `a`, last in `b`, and middle between them.
  bool Chained(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b,
               const std::vector<char>& ahead) {
    const std::vector<char> behind = Reached(b, true);
    std::vector<char> in_a(m_n, 0);
    std::vector<char> in_b(m_n, 0);
    for (std::size_t p : a) in_a[p] = 1;
    for (std::size_t q : b) in_b[q] = 1;
    for (std::size_t p : a) {
      for (std::size_t q : b) {
        std::map<std::tuple<std::size_t, std::size_t, std::size_t>, char> visited;
        std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> todo{{p, p, q}};
        visited[todo[0]] = 1;
        while (!todo.empty()) {
          const auto [x, y, z] = todo.back();
          todo.pop_back();
          for (std::size_t x2 : m_follow[x]) {
            if (!in_a[x2]) continue;
            for (std::size_t y2 : m_follow[y]) {
              if (!ahead[y2] || !behind[y2] || !Meet2(x2, y2)) continue;
              for (std::size_t z2 : m_follow[z]) {
                if (++m_work > kPatternWorkBudget) return false;
                if (!in_b[z2] || !Meet3(x2, y2, z2)) continue;
                if (x2 == p && y2 == q && z2 == q) return true;
                const auto triple = std::make_tuple(x2, y2, z2);
                if (visited.emplace(triple, 1).second) todo.push_back(triple);
              }
            }
          }
        }
      }
    }
    return false;
  }

  const Builder& m_a;
  const std::vector<Ranges>& m_sets;
  std::size_t m_n;
  std::vector<std::vector<std::size_t>> m_follow;
  std::vector<std::vector<std::size_t>> m_parallel;  // targets of two different steps
  std::vector<int> m_scc;
  std::size_t m_work = 0;
  std::vector<signed char> m_meet;  // by pair of sets: -1 not known yet, 0 apart, 1 meet
  std::map<std::tuple<int, int, int>, bool> m_meet3;
};

std::mutex g_patterns_mutex;
std::map<const void*, std::vector<std::string>>& PatternsOfSchemas() {
  static auto* table = new std::map<const void*, std::vector<std::string>>;  // for the process
  return *table;
}

}  // namespace

std::string RefusePattern(const std::string& pattern) {
  const std::string named = "pattern '" + pattern + "'";
  Reader reader(pattern);
  const int root = reader.Read();
  if (root < 0)
    return named + " cannot be read by the check of its matching time (" + reader.Error() + ")";
  Builder automaton(reader.Nodes());
  if (automaton.Size(root) > kPatternMaxPositions)
    return named + " is too large for the check of its matching time";
  automaton.Build(root);
  if (automaton.too_large) return named + " is too large for the check of its matching time";
  const Judgement verdict = Analysis(automaton, reader.Sets()).Judge();
  switch (verdict.ambiguity) {
    case Ambiguity::kFinite:
      return std::string();
    case Ambiguity::kTooLarge:
      return named + " is too large for the check of its matching time";
    case Ambiguity::kExponential:
      return named + " can match one text along many paths (exponential)";
    case Ambiguity::kPolynomial:
      break;
  }
  return named + " can match one text along many paths (polynomial, degree " +
         std::to_string(verdict.degree) + ")";
}

SchemaPatterns CheckSchemaPatterns(const std::vector<FileStamp>& files) {
  static const xmlChar kXsd[] = "http://www.w3.org/2001/XMLSchema";
  SchemaPatterns found;
  std::vector<std::string> accepted;
  std::vector<std::string> read;
  for (const FileStamp& file : files) {
    // A file included twice (the top file, read again through the loader) is read once.
    if (std::find(read.begin(), read.end(), file.path) != read.end()) continue;
    read.push_back(file.path);
    const DocHandle doc(xmlReadFile(file.path.c_str(), nullptr, ParseOptions()));
    if (!doc) continue;
    std::vector<xmlNodePtr> stack(1, xmlDocGetRootElement(doc.get()));
    while (!stack.empty()) {
      xmlNodePtr node = stack.back();
      stack.pop_back();
      if (!node) continue;
      std::vector<std::string> patterns;
      for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        stack.push_back(child);
        if (!child->ns || !xmlStrEqual(child->ns->href, kXsd) ||
            !xmlStrEqual(child->name, reinterpret_cast<const xmlChar*>("pattern")))
          continue;
        const XmlStringHandle value(xmlGetProp(child, reinterpret_cast<const xmlChar*>("value")));
        if (!value) continue;
        patterns.emplace_back(reinterpret_cast<const char*>(value.get()));
      }
      std::string combined;
      std::vector<std::string> passed;
      for (const std::string& pattern : patterns) {
        const std::string refused = RefusePattern(pattern);
        combined += (combined.empty() ? "(" : ")|(") + pattern;
        if (refused.empty()) {
          passed.push_back(pattern);
          continue;
        }
        found.patterns.push_back(pattern);
        if (found.refused.empty()) found.refused = file.path + ": " + refused;
      }
      if (passed.size() < patterns.size() || patterns.size() < 2) {
        accepted.insert(accepted.end(), passed.begin(), passed.end());
        continue;
      }
      const std::string refused = RefusePattern(combined + ")");
      if (!refused.empty()) {
        found.patterns.push_back(combined + ")");
        if (found.refused.empty()) found.refused = file.path + ": " + refused;
      } else {
        accepted.insert(accepted.end(), patterns.begin(), patterns.end());
      }
    }
  }
  if (found.patterns.empty()) found.patterns = std::move(accepted);
  return found;
}

void RememberSchemaPatterns(const void* schema, std::vector<std::string> patterns) {
  std::lock_guard<std::mutex> lock(g_patterns_mutex);
  PatternsOfSchemas()[schema] = std::move(patterns);
}

void ForgetSchemaPatterns(const void* schema) {
  std::lock_guard<std::mutex> lock(g_patterns_mutex);
  PatternsOfSchemas().erase(schema);
}

bool IsFacetFailure(const char* message) {
  return message && std::strstr(message, "Internal error") &&
         std::strstr(message, "xmlSchemaValidateFacets");
}

std::string FacetFailureMessage(const void* schema) {
  std::vector<std::string> patterns;
  {
    std::lock_guard<std::mutex> lock(g_patterns_mutex);
    const auto known = PatternsOfSchemas().find(schema);
    if (known != PatternsOfSchemas().end()) patterns = known->second;
  }
  const std::string reason = ": the parser's matcher gave up on the value (too many ways to try)";
  if (patterns.empty()) return "the value could not be checked against its pattern" + reason;
  if (patterns.size() == 1)
    return "the value could not be checked against the pattern '" + patterns[0] + "'" + reason;
  std::string names;
  for (const std::string& pattern : patterns)
    names += (names.empty() ? "'" : ", '") + pattern + "'";
  return "the value could not be checked against its pattern (one of " + names + ")" + reason;
}

}  // namespace detail
}  // namespace KVXML
