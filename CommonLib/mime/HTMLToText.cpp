#include "mime/HTMLToText.h"

#include <dlfcn.h>
#include <gumbo.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlstring.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/CHandle.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// libxml2 and libxslt serve only HTML gumbo cannot take: they are loaded on
// first use, so the many runs that never need them do not load and relocate
// them at start.
struct XmlLibrary {
  decltype(&::htmlReadMemory) htmlReadMemory = nullptr;
  decltype(&::xmlReadMemory) xmlReadMemory = nullptr;
  decltype(&::xmlFreeDoc) xmlFreeDoc = nullptr;
  decltype(&::xmlDocGetRootElement) xmlDocGetRootElement = nullptr;
  decltype(&::xsltParseStylesheetDoc) xsltParseStylesheetDoc = nullptr;
  decltype(&::xsltFreeStylesheet) xsltFreeStylesheet = nullptr;
  decltype(&::xsltApplyStylesheet) xsltApplyStylesheet = nullptr;
  decltype(&::xsltSaveResultToString) xsltSaveResultToString = nullptr;
  xmlFreeFunc* xmlFree = nullptr;  // a variable of the library
};

// Null when the libraries cannot be loaded (the conversions that need them fail).
const XmlLibrary* Xml() {
  static const XmlLibrary* library = []() -> const XmlLibrary* {
    void* xml = dlopen("libxml2.so.2", RTLD_NOW | RTLD_LOCAL);
    void* xslt = xml != nullptr ? dlopen("libxslt.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (xslt == nullptr) return nullptr;
    auto* l = new XmlLibrary;  // kept to exit, as the libraries are
    bool found = true;
    auto get = [&found](void* from, auto& symbol, const char* name) {
      symbol = reinterpret_cast<std::remove_reference_t<decltype(symbol)>>(dlsym(from, name));
      found = found && symbol != nullptr;
    };
    decltype(&::xmlInitParser) init = nullptr;
    get(xml, init, "xmlInitParser");
    get(xml, l->htmlReadMemory, "htmlReadMemory");
    get(xml, l->xmlReadMemory, "xmlReadMemory");
    get(xml, l->xmlFreeDoc, "xmlFreeDoc");
    get(xml, l->xmlDocGetRootElement, "xmlDocGetRootElement");
    get(xml, l->xmlFree, "xmlFree");
    get(xslt, l->xsltParseStylesheetDoc, "xsltParseStylesheetDoc");
    get(xslt, l->xsltFreeStylesheet, "xsltFreeStylesheet");
    get(xslt, l->xsltApplyStylesheet, "xsltApplyStylesheet");
    get(xslt, l->xsltSaveResultToString, "xsltSaveResultToString");
    if (!found || *l->xmlFree == nullptr) {
      delete l;
      return nullptr;
    }
    init();
    return l;
  }();
  return library;
}

struct XmlDocFree {
  void operator()(xmlDoc* doc) const noexcept { Xml()->xmlFreeDoc(doc); }
};
struct XsltStylesheetFree {
  void operator()(xsltStylesheet* style) const noexcept { Xml()->xsltFreeStylesheet(style); }
};
struct XmlCharFree {
  void operator()(xmlChar* p) const noexcept { (*Xml()->xmlFree)(p); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;
using XsltStylesheetPtr = std::unique_ptr<xsltStylesheet, XsltStylesheetFree>;
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const noexcept { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using GumboOutputPtr = std::unique_ptr<GumboOutput, GumboOutputDeleter>;

bool IsSkippedTag(GumboTag tag) { return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_SCRIPT; }

bool IsBlockTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_P:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_FORM:
      return true;
    default:
      return false;
  }
}

bool IsElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool IsBlockElement(const GumboNode* node) { return IsElement(node) && IsBlockTag(node->v.element.tag); }

bool EndsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

// Walks the tree with an explicit stack, so deep nesting cannot exhaust the
// call stack.
void AppendGumboText(const GumboNode* root, std::string& text) {
  std::deque<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();

    if (IsElement(node)) {
      const GumboTag tag = node->v.element.tag;
      if (!IsSkippedTag(tag)) {
        if (IsBlockTag(tag) && !text.empty() && !EndsWith(text, '\n')) text += '\n';
        const GumboVector& children = node->v.element.children;
        for (unsigned k = children.length; k-- > 0;) stack.push_back(static_cast<const GumboNode*>(children.data[k]));
      }
    } else if (node->type == GUMBO_NODE_TEXT) {
      text += node->v.text.text;
    }

    if (text.empty()) continue;
    if (!stack.empty() && stack.back()->parent == node) continue;  // its children come next

    if (!EndsWith(text, '\n')) {
      const GumboNode* stop = stack.empty() ? nullptr : stack.back()->parent;
      // The last text inside a block element ends a line, unless the next
      // node is still inside that element.
      for (const GumboNode* up = node; up && up != stop; up = up->parent) {
        if (IsBlockElement(up)) {
          text += '\n';
          break;
        }
      }
    }
    if (stack.empty()) break;
    const char last = text.back();
    if (last != ' ' && last != '\t' && last != '\n') text += ' ';
  }
}

// gumbo's work grows with the number of tags times the depth of open
// elements, so a hostile body of many thousands of unclosed tags would take
// minutes; such bodies go to the libxml2 path, which is linear.
constexpr int kMaxGumboDepth = 2048;

// The HTML5 tree builder re-opens every formatting element still in effect
// (up to three alike) after each block that closed them, so thousands of
// unclosed, differently written <b ...> tags between paragraphs make it build
// nodes with the square of their count. Bound what it may re-open per byte.
constexpr std::uint64_t kReopenBudgetPerByte = 2;
constexpr std::uint64_t kReopenBudgetBase = 100000;

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsFormattingTag(std::string_view name) {
  return IsOneOf(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

}  // namespace

namespace mime_detail {

// Open elements minus closed ones (counting neither void elements nor those
// that close themselves implicitly), and the formatting elements in effect at
// each start tag.
bool TooHeavyForGumbo(const std::string& html) {
  const std::uint64_t budget = kReopenBudgetBase + kReopenBudgetPerByte * std::uint64_t(html.size());
  std::uint64_t work = 0;
  int depth = 0;
  std::map<std::string, std::vector<std::string>, std::less<>> openFormatting;  // tag texts by name, in order
  std::map<std::string, int> alike;  // formatting elements in effect per tag text
  std::size_t inEffect = 0;
  const std::size_t n = html.size();
  char lowered[16];
  for (std::size_t k = html.find('<'); k != std::string::npos && k + 1 < n; k = html.find('<', k + 1)) {
    const bool end = html[k + 1] == '/';
    std::size_t e = end ? k + 2 : k + 1;
    std::size_t length = 0;
    while (e < n && length < sizeof lowered && std::isalnum(static_cast<unsigned char>(html[e])))
      lowered[length++] = char(std::tolower(static_cast<unsigned char>(html[e++])));
    const std::string_view name(lowered, length);
    if (end) {
      if (depth > 0) --depth;
      auto it = openFormatting.find(name);
      if (it != openFormatting.end() && !it->second.empty()) {
        --alike[it->second.back()];
        it->second.pop_back();
        --inEffect;
      }
      continue;
    }
    if (name.empty()) continue;
    const std::size_t close = html.find('>', e);
    if (close == std::string::npos) break;
    work += inEffect;
    if (work > budget) return true;
    if (IsFormattingTag(name)) {
      std::string tagText = html.substr(k, close - k);
      if (alike[tagText] < 3) {
        ++alike[tagText];
        openFormatting[std::string(name)].push_back(std::move(tagText));
        ++inEffect;
      }
    }
    k = close;
    if (html[close - 1] == '/') continue;
    if (IsOneOf(name, {"br", "img", "meta", "input", "hr", "link", "area", "base", "col", "embed", "param", "source",
                       "track", "wbr", "p", "li", "td", "th", "tr", "option", "dt", "dd", "keygen", "frame",
                       "basefont", "isindex"}))
      continue;
    if (++depth > kMaxGumboDepth) return true;
  }
  return false;
}

}  // namespace mime_detail

namespace {

// Only the text remains. libxml2's HTML tree has no XHTML namespace, so the
// templates name the elements without one; a predicate such as
// *[local-name()='head'] would make libxslt count each node's siblings, which
// is quadratic in a body of many paragraphs.
constexpr char kTextStylesheet[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
    "<xsl:output method=\"text\" encoding=\"UTF-8\"/>\n"
    "<xsl:template match=\"head\"/>\n"
    "<xsl:template match=\"script\"/>\n"
    "</xsl:stylesheet>\n";

// Without XML_PARSE_HUGE the parser drops everything nested deeper than 256
// levels, which is the text of exactly the bodies sent here for their depth.
constexpr int kHtmlParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                  HTML_PARSE_COMPACT | XML_PARSE_HUGE;

// libxslt's built-in rules recurse once per level of the tree; deeper trees
// take the iterative walk of VisibleText instead.
constexpr int kMaxTransformDepth = 256;

// The next node of a depth-first walk below `root` that does not enter
// `node`'s children when `enter` is false; null after the last one.
const xmlNode* NextNode(const xmlNode* node, const xmlNode* root, bool enter, int& depth) {
  if (enter && node->children != nullptr) {
    ++depth;
    return node->children;
  }
  while (node != root && node->next == nullptr) {
    node = node->parent;
    --depth;
  }
  return node == root ? nullptr : node->next;
}

bool DeeperThan(const xmlNode* root, int limit) {
  int depth = 0;
  for (const xmlNode* node = root; node != nullptr; node = NextNode(node, root, true, depth))
    if (depth > limit) return true;
  return false;
}

bool IsHiddenElement(const xmlNode* node) {
  if (node->type != XML_ELEMENT_NODE || node->name == nullptr) return false;
  const char* name = reinterpret_cast<const char*>(node->name);
  return std::strcmp(name, "head") == 0 || std::strcmp(name, "script") == 0 || std::strcmp(name, "style") == 0;
}

// The text of every text node outside head, script and style, in document order.
std::string VisibleText(const xmlNode* root) {
  std::string text;
  int depth = 0;
  for (const xmlNode* node = root; node != nullptr;) {
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr)
      text += reinterpret_cast<const char*>(node->content);
    node = NextNode(node, root, node->type == XML_ELEMENT_NODE && !IsHiddenElement(node), depth);
  }
  return text;
}

std::atomic<bool> fallbackUnavailable{false};

XmlDocPtr ParseHtml(const std::string& html) {
  if (fallbackUnavailable.load(std::memory_order_relaxed)) return nullptr;
  const XmlLibrary* xml = Xml();
  if (xml == nullptr || html.size() > std::size_t(INT32_MAX)) return nullptr;
  return XmlDocPtr(xml->htmlReadMemory(html.data(), int(html.size()), nullptr, "UTF-8", kHtmlParseOptions));
}

bool TransformToText(const std::string& html, std::string& text) {
  std::string spaced;
  spaced.reserve(html.size());
  for (std::size_t k = 0; k < html.size(); ++k) {
    spaced += html[k];
    if (html[k] == '>' && k + 1 < html.size() && html[k + 1] == '<') spaced += '\n';
  }
  XmlDocPtr doc = ParseHtml(spaced);
  if (!doc) return false;
  const XmlLibrary& xml = *Xml();  // loaded: the document was parsed
  const xmlNode* root = xml.xmlDocGetRootElement(doc.get());
  if (root == nullptr || DeeperThan(root, kMaxTransformDepth)) return false;

  XmlDocPtr styleDoc(
      xml.xmlReadMemory(kTextStylesheet, int(sizeof(kTextStylesheet) - 1), "text.xsl", nullptr, XML_PARSE_NONET));
  if (!styleDoc) return false;
  XsltStylesheetPtr style(xml.xsltParseStylesheetDoc(styleDoc.get()));
  if (!style) return false;
  styleDoc.release();  // owned by the stylesheet now

  XmlDocPtr result(xml.xsltApplyStylesheet(style.get(), doc.get(), nullptr));
  if (!result) return false;
  xmlChar* raw = nullptr;
  int length = 0;
  if (xml.xsltSaveResultToString(&raw, &length, result.get(), style.get()) != 0) return false;
  XmlCharPtr bytes(raw);
  if (!bytes || length <= 0) return false;
  std::string out(reinterpret_cast<const char*>(bytes.get()), std::size_t(length));
  if (!MakeNSString(out)) return false;
  text = std::move(out);
  return true;
}

bool TreeText(const std::string& html, std::string& text) {
  XmlDocPtr doc = ParseHtml(html);
  if (!doc) return false;
  const xmlNode* root = Xml()->xmlDocGetRootElement(doc.get());
  if (!root) return false;
  text = VisibleText(root);
  return true;
}

}  // namespace

void mime_detail::SetFallbackReaderUnavailable(bool unavailable) {
  fallbackUnavailable.store(unavailable, std::memory_order_relaxed);
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The blanks the HTML tokenizer separates attributes with (CR is read as LF).
bool IsTagBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The '>' that ends the tag whose name starts at `k` (just past "<" or "</"),
// following the HTML tokenizer's attribute states, so a '>' inside a quoted
// value does not end it; npos when the input ends inside the tag. Its name,
// lower-cased and cut at 16 characters, goes to `name`, and the offset just
// past it to `nameEnd`.
std::size_t TagEnd(const std::string& html, std::size_t k, std::string& name, std::size_t* nameEnd = nullptr) {
  const std::size_t n = html.size();
  name.clear();
  for (; k < n && !IsTagBlank(html[k]) && html[k] != '/' && html[k] != '>'; ++k)
    if (name.size() < 16) name += char(std::tolower(static_cast<unsigned char>(html[k])));
  if (nameEnd) *nameEnd = k;
  enum class At { BeforeName, Name, AfterName, BeforeValue, Quoted, Unquoted, AfterQuoted, SelfClosing };
  At at = At::BeforeName;
  char quote = 0;
  for (; k < n; ++k) {
    const char c = html[k];
    switch (at) {
      case At::BeforeName:
        if (c == '/') at = At::SelfClosing;
        else if (c == '>') return k;
        else if (!IsTagBlank(c)) at = At::Name;  // '=' too starts a name here
        break;
      case At::Name:
        if (IsTagBlank(c)) at = At::AfterName;
        else if (c == '/') at = At::SelfClosing;
        else if (c == '=') at = At::BeforeValue;
        else if (c == '>') return k;
        break;
      case At::AfterName:
        if (c == '/') at = At::SelfClosing;
        else if (c == '=') at = At::BeforeValue;
        else if (c == '>') return k;
        else if (!IsTagBlank(c)) at = At::Name;
        break;
      case At::BeforeValue:
        if (c == '"' || c == '\'') quote = c, at = At::Quoted;
        else if (c == '>') return k;
        else if (!IsTagBlank(c)) at = At::Unquoted;
        break;
      case At::Quoted:
        if (c == quote) at = At::AfterQuoted;
        break;
      case At::Unquoted:
        if (IsTagBlank(c)) at = At::BeforeName;
        else if (c == '>') return k;
        break;
      case At::AfterQuoted:
      case At::SelfClosing:
        if (c == '>') return k;
        if (at == At::AfterQuoted && c == '/') {
          at = At::SelfClosing;
          break;
        }
        at = At::BeforeName;
        if (!IsTagBlank(c)) --k;  // read again as the start of a name
        break;
    }
  }
  return std::string::npos;
}

// Elements whose content the tokenizer or the tree builder does not read as
// markup from there on (or adds text for): the walk below stops at them.
bool TakesContentApart(const std::string& name) {
  static const char* const kNames[] = {"script", "textarea", "title",  "xmp",  "iframe", "noembed",  "noframes",
                                       "noscript", "plaintext", "svg", "math", "select", "frameset", "isindex"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* t) { return name == t; });
}

// The '>' of the end tag that closes a style element's content from `k` on;
// npos when there is none.
std::size_t StyleEnd(const std::string& html, std::size_t k, std::string& name) {
  for (k = html.find("</", k); k != std::string::npos; k = html.find("</", k + 2)) {
    const std::size_t after = k + 7;
    if (after >= html.size() || !(IsTagBlank(html[after]) || html[after] == '/' || html[after] == '>')) continue;
    bool style = true;
    for (std::size_t i = 0; i < 5; ++i)
      style = style && std::tolower(static_cast<unsigned char>(html[k + 2 + i])) == "style"[i];
    if (style) return TagEnd(html, k + 2, name);
  }
  return std::string::npos;
}

// The '>' that ends the comment or declaration opened by "<!" at `k`.
std::size_t DeclarationEnd(const std::string& html, std::size_t k) {
  if (html.compare(k + 2, 2, "--") != 0) return html.find('>', k + 2);  // a doctype, or a bogus comment
  const std::size_t from = k + 4;
  if (html.compare(from, 1, ">") == 0) return from;  // "<!-->" and "<!--->" end at once
  if (html.compare(from, 2, "->") == 0) return from + 1;
  const std::size_t end = html.find("-->", from);
  // "--!>" ends a comment too: one that would end earlier is left to the parser.
  if (end == std::string::npos || std::string_view(html).substr(from, end - from).find("--!>") != std::string::npos)
    return std::string::npos;
  return end + 2;
}

// Walks `html` as the HTML tokenizer reads it in its data state, for as long
// as that state is certain. `onText` gets each run of character data (a '<'
// that opens no markup included) and stops the walk by returning false;
// `onComment` gets the offsets of each comment's content, and `onStartTag`
// each start tag's name and the offsets of its attributes. Returns where the
// walk stopped: html.size() when it read everything.
template <class OnText, class OnComment, class OnStartTag>
std::size_t WalkMarkup(const std::string& html, OnText&& onText, OnComment&& onComment, OnStartTag&& onStartTag) {
  const std::size_t n = html.size();
  std::string name;
  for (std::size_t k = 0; k < n;) {
    const std::size_t lt = html.find('<', k);
    if (lt == std::string::npos) return onText(std::string_view(html).substr(k)) ? n : k;
    if (lt > k && !onText(std::string_view(html).substr(k, lt - k))) return k;
    const char next = lt + 1 < n ? html[lt + 1] : '\0';
    std::size_t end = std::string::npos;
    if (next == '!') {
      end = DeclarationEnd(html, lt);
      if (end != std::string::npos && html.compare(lt + 2, 2, "--") == 0)
        onComment(lt + 4, std::max(lt + 4, end - 2));
    } else if (next == '?') {
      end = html.find('>', lt + 2);
    } else if (next == '/') {
      // "</>" is dropped, and "</" before other than a letter opens a comment.
      end = lt + 2 < n && IsAsciiLetter(html[lt + 2]) ? TagEnd(html, lt + 2, name) : html.find('>', lt + 2);
    } else if (IsAsciiLetter(next)) {
      std::size_t nameEnd = 0;
      end = TagEnd(html, lt + 1, name, &nameEnd);
      if (end != std::string::npos && TakesContentApart(name)) return lt;
      if (end != std::string::npos) onStartTag(name, nameEnd, end);
      if (end != std::string::npos && name == "style") end = StyleEnd(html, end + 1, name);
    } else {
      // A '<' of the text.
      if (!onText(std::string_view(html).substr(lt, 1))) return lt;
      k = lt + 1;
      continue;
    }
    if (end == std::string::npos) return lt;
    k = end + 1;
  }
  return n;
}

// Blanks, tabs, line ends and no-break spaces only (as bytes or references).
bool IsBlankText(std::string_view text) {
  for (std::size_t k = 0; k < text.size();) {
    const char c = text[k];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++k;
      continue;
    }
    std::size_t length = 0;
    for (std::string_view space : {"\xC2\xA0", "&nbsp;", "&#160;", "&#xA0;", "&#xa0;"})
      if (text.substr(k, space.size()) == space) length = space.size();
    if (length == 0) return false;  // any other character may be a word
    k += length;
  }
  return true;
}

// `html` with what changes neither the tree's shape nor its text left out: the
// content of comments, and the attributes of start tags other than those the
// tree builder compares or reads (formatting elements, input). Outlook's pages
// carry most of their bytes there (Word's XML and style rules in comments,
// inline styles), which the parser need not read. Empty when nothing is left out.
std::string LeanMarkup(const std::string& html) {
  std::string lean;
  std::size_t copied = 0;
  const auto leaveOut = [&](std::size_t begin, std::size_t end) {
    if (end == begin) return;
    if (lean.empty()) lean.reserve(html.size());
    lean.append(html, copied, begin - copied);
    copied = end;
  };
  WalkMarkup(
      html, [](std::string_view) { return true; }, leaveOut,
      [&](const std::string& name, std::size_t nameEnd, std::size_t end) {
        if (!IsFormattingTag(name) && name != "input") leaveOut(nameEnd, end);
      });
  if (copied == 0) return {};
  lean.append(html, copied);
  return lean;
}

}  // namespace

bool HTMLHoldsNoText(const std::string& html) {
  if (WalkMarkup(html, IsBlankText, [](std::size_t, std::size_t) {}, [](const std::string&, std::size_t, std::size_t) {}) !=
      html.size())
    return false;
  // The linear path, taken by bodies too heavy for gumbo, shows what styles hold.
  return !mime_detail::TooHeavyForGumbo(html);
}

static bool AppendFallbackText(const std::string& html, std::string& text) {
  std::string fallback;
  if (!ConvertHTMLToTextWithoutGumbo(html, fallback)) return false;
  text += fallback;
  return true;
}

std::optional<std::wstring> MakeNSString(const std::string& text) {
  if (text.empty()) return std::wstring();
  if (text.size() > std::size_t(INT32_MAX)) return std::nullopt;
  // UTF8ToWString substitutes what is not UTF-8; this text must be refused instead.
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, text.data(), int32_t(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  return UTF8ToWString(text);
}

bool ConvertHTMLToTextWithoutGumbo(const std::string& html, std::string& text) {
  if (!MakeNSString(html)) {
    text.clear();
    return true;
  }
  return TransformToText(html, text) || TreeText(html, text);
}

bool ConvertHTMLToText(const std::string& html, std::string& text) {
  if (mime_detail::TooHeavyForGumbo(html)) return AppendFallbackText(html, text);
  // gumbo keeps a copy of the open-element stack with every parse error it
  // records, which grows with the square of the tag count; none is used here.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  const std::string lean = LeanMarkup(html);
  const std::string& parsed = lean.empty() ? html : lean;
  GumboOutputPtr output(gumbo_parse_with_options(&options, parsed.data(), parsed.size()));
  if (output && output->root) {
    AppendGumboText(output->root, text);
    return true;
  }
  return AppendFallbackText(html, text);
}

}  // namespace OrvaneMIMEEngineCommon
