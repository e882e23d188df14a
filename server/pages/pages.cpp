// The toast and mini pages, fixed at build time and linked in from server/pages/*.html.
#include <string_view>

#include "server/route_support.hpp"
#include "server/routes.hpp"

#ifndef KELVO_TOAST_PAGE_FILE
#error "KELVO_TOAST_PAGE_FILE must name the toast page"
#endif
#ifndef KELVO_MINI_PAGE_FILE
#error "KELVO_MINI_PAGE_FILE must name the mini page"
#endif

// Two levels are used so that the argument, a macro naming the file, is expanded before # turns it
// into a string literal.
#define KELVO_STR2(x) #x
#define KELVO_STR(x) KELVO_STR2(x)
// Emits assembly that copies the file's bytes into read-only data under a global symbol aligned to
// 16, with a second symbol just past the last byte; .previous returns to the compiler's section.
#define KELVO_EMBED(name, file)                                     \
  __asm__(".section .rodata\n.global " #name "\n.balign 16\n" #name \
          ":\n.incbin \"" KELVO_STR(file) "\"\n.global " #name "_end\n" #name "_end:\n.previous\n")

KELVO_EMBED(kelvo_toast_page, KELVO_TOAST_PAGE_FILE);
KELVO_EMBED(kelvo_mini_page, KELVO_MINI_PAGE_FILE);

// C linkage lets these names match the assembly symbols unmangled; each page spans up to its _end
// symbol and has no terminating NUL.
extern "C" const char kelvo_toast_page[];
extern "C" const char kelvo_toast_page_end[];
extern "C" const char kelvo_mini_page[];
extern "C" const char kelvo_mini_page_end[];

namespace kelvo {
namespace {

// The body is the whole embedded range, and prepare_payload then derives the content-length from
// it.
void send_page(const ResponseWriterPtr& writer, const char* begin, const char* end) {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  forbid_framing(response);
  response.body().assign(begin, end);
  response.prepare_payload();
  writer->send(std::move(response));
}

}  // namespace

// The context and request are ignored, so every call sends the same bytes.
void handle_toast_page(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  send_page(writer, kelvo_toast_page, kelvo_toast_page_end);
}

void handle_mini_page(const RequestContext&, Request&&, ResponseWriterPtr writer) {
  send_page(writer, kelvo_mini_page, kelvo_mini_page_end);
}

}  // namespace kelvo
