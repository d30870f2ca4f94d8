/*
 * Tests the template engine end to end: each test parses a source, renders it with a small
 * TemplateData and compares the whole output byte for byte. Between them the tests pin down
 * escaping in each place, section logic, the unread script and style content, refusals at parse
 * time and failures at render time. The helper below turns parse and render failures into test
 * failures and returns an empty or partial string, so the comparison that follows fails too.
 */
#include "browser/template.h"

#include <gtest/gtest.h>

namespace mossdrop {
namespace {

// On a parse failure the source and the message are reported and "" is returned, so the caller's
// EXPECT_EQ fails as well instead of reading an empty result.
std::string render(std::string_view source, const TemplateData& data) {
  auto t = HtmlTemplate::parse(source);
  EXPECT_TRUE(t.has_value()) << source << ": " << (t ? "" : t.error().message());
  if (!t) return "";
  std::string out;
  auto st = t->render(data, out);
  // When rendering fails, out still holds what was rendered so far, and that partial text is
  // returned.
  EXPECT_TRUE(st.has_value()) << source << ": " << (st ? "" : st.error().message());
  return out;
}

TEST(TemplateTest, EscapesEachPlaceForItself) {
  // Each case renders source with V bound to value, and want is the whole expected output. For
  // example "/x/<y>" at the start of an action attribute becomes "/x/%3Cy%3E": the angle brackets
  // may not stand in a URL, so they are percent-encoded before HTML escaping.
  struct Case {
    const char* source;
    const char* value;
    const char* want;
  } cases[] = {
      // Element text and plain attributes: markup characters become references.
      {"<p>{{V}}</p>", "<script>alert('x')</script> & \"q\"",
       "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;</p>"},
      {"<input value=\"{{V}}\">", "\"><img src=x onerror=alert(1)>",
       "<input value=\"&#34;&gt;&lt;img src=x onerror=alert(1)&gt;\">"},
      {"<input value='{{V}}'>", "' onfocus='x", "<input value='&#39; onfocus=&#39;x'>"},
      // A whole URL: only harmless schemes pass.
      {"<a href=\"{{V}}\">x</a>", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">x</a>"},
      {"<a href=\"{{V}}\">x</a>", " JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">x</a>"},
      {"<a href=\"{{V}}\">x</a>", "data:text/html,<b>", "<a href=\"#ZgotmplZ\">x</a>"},
      {"<a href=\"{{V}}\">x</a>", "https://example.com/a b?q=\"1\"&r=2",
       "<a href=\"https://example.com/a%20b?q=%221%22&amp;r=2\">x</a>"},
      {"<a HREF=\"{{V}}\">x</a>", "/?path=a+%26+b", "<a HREF=\"/?path=a+%26+b\">x</a>"},
      {"<form action=\"{{V}}\">", "/x/<y>", "<form action=\"/x/%3Cy%3E\">"},
      // Later in a URL: the path part is normalised, the query part escaped.
      {"<a href=\"/files/{{V}}\">x</a>", "javascript:a b", "<a href=\"/files/javascript:a%20b\">x</a>"},
      {"<form action=\"/upload?path={{V}}\">", "a b/&c\"", "<form action=\"/upload?path=a+b%2F%26c%22\">"},
      // Ordinary attribute named like data-* is not a URL.
      {"<b data-copy=\"{{V}}\">", "javascript:x", "<b data-copy=\"javascript:x\">"},
  };
  // Each case gets fresh data holding only V, so no case sees another case's value.
  for (const auto& c : cases) {
    TemplateData data;
    data.set("V", c.value);
    EXPECT_EQ(render(c.source, data), c.want) << c.source << " with " << c.value;
  }
}

TEST(TemplateTest, URLHelpers) {
  EXPECT_EQ(filterURL("mailto:a@b"), "mailto:a@b");
  EXPECT_EQ(filterURL("HTTP://x"), "HTTP://x");
  // A tab inside the scheme does not let it through: the result is the filter marker, not the
  // text.
  EXPECT_EQ(filterURL("java\tscript:x"), "#ZgotmplZ");
  EXPECT_EQ(filterURL("vbscript:x"), "#ZgotmplZ");
  // The colon comes after a slash, so it lies in the path and the URL counts as relative. The same
  // holds on the next line after "?".
  EXPECT_EQ(filterURL("a/b:c"), "a/b:c");  // the colon is in the path: relative
  EXPECT_EQ(filterURL("?q=a:b"), "?q=a:b");
  // Existing escapes are kept; a lone percent sign is escaped; bytes beyond
  // ASCII are percent-encoded.
  EXPECT_EQ(normalizeURL("/a%2Fb%zz%4"), "/a%2Fb%25zz%254");
  // The two UTF-8 bytes of the letter are encoded one by one, the space becomes %20, and the
  // apostrophe and the parentheses are encoded as well.
  EXPECT_EQ(normalizeURL("/\xC3\xA4 '()"), "/%C3%A4%20%27%28%29");
  // A NUL byte in HTML text becomes U+FFFD, written as its three UTF-8 bytes. The explicit length
  // keeps the NUL from ending the literal.
  EXPECT_EQ(htmlEscape(std::string_view("a\0b", 3)), "a\xEF\xBF\xBD" "b");
}

TEST(TemplateTest, Sections) {
  std::vector<TemplateData> rows(2);
  rows[0].set("Name", "a<b").set("Dir", true);
  rows[1].set("Name", "c").set("Dir", false);
  TemplateData data;
  // Empty is an empty list and Count is zero, so both take their else branches. Inside the rows,
  // each row's Name and Dir are found first, while Title comes from the enclosing data.
  data.set("Rows", rows).set("Title", "T").set("Empty", std::vector<TemplateData>{}).set("Count", int64_t{0});
  const char* source =
      "<ul>\n"
      "{{#each Rows}}\n"
      "  <li>{{#if Dir}}<b>{{Name}}/</b>{{else}}{{Name}}{{/if}} in {{Title}}</li>\n"
      "{{/each}}\n"
      "</ul>\n"
      "{{#each Empty}}x{{else}}none{{/each}} {{#if Count}}some{{else}}zero{{/if}}\n";
  // The expected text shows that lines holding only a section tag leave no line of their own in
  // the output.
  EXPECT_EQ(render(source, data),
            "<ul>\n"
            "  <li><b>a&lt;b/</b> in T</li>\n"
            "  <li>c in T</li>\n"
            "</ul>\n"
            "none zero\n");
}

TEST(TemplateTest, ScriptAndStyleAreCopiedUnread) {
  TemplateData data;
  data.set("V", "v");
  // The braces inside style and SCRIPT (upper-case tag name included) are not placeholders and
  // pass through verbatim. Only the {{V}} after </SCRIPT> is replaced.
  std::string source = "<style>a{{b}}</style><SCRIPT>let o = {{x: 1}}; if (a<b) {{}}</SCRIPT><p>{{V}}</p>";
  EXPECT_EQ(render(source, data), "<style>a{{b}}</style><SCRIPT>let o = {{x: 1}}; if (a<b) {{}}</SCRIPT><p>v</p>");
}

// Every source must fail in parse, not in render. Value places are judged from the markup around
// them, and blocks must nest properly and close in the same markup state they opened in.
TEST(TemplateTest, RefusesUnsafePlacesAndBrokenBlocks) {
  const char* cases[] = {
      "<{{V}}>",                            // tag name
      "</{{V}}>",
      "<a {{V}}>",                          // attribute name
      "<a href={{V}}>",                     // unquoted value
      "<a onclick=\"go('{{V}}')\">",        // script in an attribute
      "<a style=\"color: {{V}}\">",         // style in an attribute
      "<!-- {{V}} --><p>{{#if V}}</p>",     // (comment ignored) unclosed block
      "{{#if V}}<a href=\"{{/if}}\">",      // the block ends inside an attribute
      "{{#if V}}<b>{{else}}<a href=\"x{{/if}}\">",
      "{{#each V}}x{{/if}}",
      "{{/if}}",
      "{{#unless V}}x{{/unless}}",
      "{{V W}}",
      "{{V",
      "<p title=\"x",
  };
  for (const char* source : cases) {
    EXPECT_FALSE(HtmlTemplate::parse(source).has_value()) << source;
  }
}

// With no data, the missing A fails at the first placeholder after "<p>" has been written. With A
// set, B holding text instead of a list fails at the each.
TEST(TemplateTest, RenderFailsOnMissingOrWrongValues) {
  auto t = HtmlTemplate::parse("<p>{{A}}</p>{{#each B}}x{{/each}}");
  ASSERT_TRUE(t.has_value());
  std::string out;
  TemplateData none;
  EXPECT_FALSE(t->render(none, out).has_value());
  EXPECT_EQ(out, "<p>");  // what was rendered before the fault stays
  TemplateData wrong;
  wrong.set("A", "a").set("B", "not a list");
  // render appends to out, so out is cleared before the second run.
  out.clear();
  EXPECT_FALSE(t->render(wrong, out).has_value());
}

}  // namespace
}  // namespace mossdrop
