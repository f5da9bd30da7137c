#pragma once
// text/enriched bodies (RFC 1896) to HTML.
#include <string>

namespace OrvaneMIMEEngineCommon {

// Appends the HTML of `enriched` to `html`. Known commands become their HTML
// tags, unknown ones "<?command>", parameters a hidden "<?param &gt;...>"
// construct; line feeds follow the enriched rules (one alone is a space-like
// line end, each further one a <br>). Always true.
bool ConvertEnrichedToHTML(const std::string& enriched, std::string& html);

}  // namespace OrvaneMIMEEngineCommon
