// resolve_link: the link itself, then one page fetch, then yt-dlp.
#include <chrono>

#include "http/client.hpp"
#include "resolve/page_scan.hpp"

namespace kc {

namespace {

// Connection, redirects, headers and body together.
constexpr std::chrono::seconds PAGE_FETCH_LIMIT{12};
// Room for the biggest real pages; a page past it is given up like one that
// took too long.
constexpr size_t PAGE_BODY_LIMIT = size_t{64} << 20;

std::string content_type_of(const HttpResponse& response) {
  return readable_content_type(response.header("Content-Type"));
}

}  // namespace

Task<Result<Resolved>> resolve_link(std::string link) {
  if (!link.starts_with("http://") && !link.starts_with("https://"))
    co_return Error("only http(s) links can be resolved");

  if (is_media_url(link)) {
    std::string mime = mime_for_url(link);
    std::string title = title_from_url(link);
    co_return Resolved{std::move(link), std::move(mime), std::move(title), "direct"};
  }

  const HttpClient client(HttpClientSettings{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(PAGE_FETCH_LIMIT),
      .user_agent = std::string(PAGE_USER_AGENT),
  });
  HttpRequest request;
  request.url = link;
  // A media answer is the result itself; its body (the whole video) is
  // never downloaded.
  request.want_body = [](const HttpResponse& head) { return !media_type_of(content_type_of(head)); };
  request.body_limit = PAGE_BODY_LIMIT;
  auto response = co_await client.send(std::move(request));
  // No page at all (connection, TLS, time limit, a link the client refuses):
  // yt-dlp may still know the site. The status code is not looked at.
  if (!response) co_return co_await run_yt_dlp(std::move(link));

  if (auto mime = media_type_of(content_type_of(*response))) {
    std::string title = title_from_url(response->final_url);
    co_return Resolved{std::move(response->final_url), std::move(*mime), std::move(title), "direct"};
  }

  // A body that failed half-way is treated as an empty page.
  const std::string page = response->body_read && !response->body_error ? response->text() : std::string();
  if (auto found = find_media_in_page(page, response->final_url, link)) co_return std::move(*found);
  co_return co_await run_yt_dlp(std::move(link));
}

}  // namespace kc
