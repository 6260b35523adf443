// status: the UDP status record of each server, as a table or JSON lines.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "client/host_port.hpp"
#include "client/interrupt_signal.hpp"
#include "client/json.hpp"
#include "client/status_query.hpp"
#include "client/text.hpp"
#include "tools/vlm-client/output.hpp"
#include "tools/vlm-client/subcommands.hpp"

namespace vlm::cli {

using std::chrono::milliseconds;

// Asks all the named servers in a single QueryStatus call, then turns each reply into a JSON line,
// printed at once, or a table row, held back until the column widths are known. A reply is sorted
// by tests in this order: a parsed record, an answer without a record, no answer. With no
// positional argument it throws UsageError before anything is sent.
int RunStatus(const Arguments& arguments) {
  if (arguments.positional.empty()) {
    throw UsageError("status needs at least one HOST[:PORT]");
  }
  std::vector<client::StatusTarget> targets;
  for (const std::string& text : arguments.positional) {
    const client::HostPort target = Target(text);
    targets.push_back({target.host, target.port});
  }
  const bool json = arguments.flags.count("--json") != 0;
  // In milliseconds, from 1 to 600000 (ten minutes); 1000 applies when the option is absent.
  const milliseconds timeout(ParseNumber("--timeout", Value(arguments, "--timeout", "1000"), 1,
                                         600000));
  const std::vector<client::StatusReply> replies =
      client::QueryStatus(targets, timeout, client::InterruptSignal::Descriptor());

  // Something else answering on a server's port does not make that server up.
  bool allAnswered = true;
  std::vector<std::vector<std::string>> rows;
  for (const client::StatusReply& reply : replies) {
    allAnswered = allAnswered && reply.record.has_value();
    const std::string address = client::FormatHostPort(reply.target.host, reply.target.port);
    // A target whose query never went out gets no ">>" block. The bytes shown come from a fresh
    // StatusQueryDatagram call, not from the reply.
    if (arguments.flags.count("--verbose") && reply.sent) {
      const std::string query = client::StatusQueryDatagram();
      std::cerr << ">> UDP to " << reply.address << ", " << query.size() << " bytes\n";
      HexDump("datagram", query);
    }
    if (arguments.flags.count("--verbose") && reply.answered) {
      std::cerr << "<< UDP from " << reply.address << ", " << reply.raw.size() << " bytes\n";
      HexDump("datagram", reply.raw);
    }
    if (json) {
      client::JsonValue line = client::JsonValue::Object();
      line.Set("address", client::JsonValue::String(address));
      // This can be true on a line that also has "error": something came back, but it held no
      // record. Only lines without "error" carry the server's fields.
      line.Set("answered", client::JsonValue::Bool(reply.answered));
      if (reply.record) {
        line.Set("name", client::JsonValue::String(reply.record->name));
        line.Set("version", client::JsonValue::String(reply.record->version));
        line.Set("players", client::JsonValue::Number(reply.record->count));
        line.Set("capacity", client::JsonValue::Number(reply.record->capacity));
        line.Set("stage", client::JsonValue::String(reply.record->stage));
        line.Set("rtt_ms", client::JsonValue::Number(Milliseconds(reply.roundTrip)));
      } else if (reply.answered) {
        line.Set("raw", client::JsonValue::String(reply.raw));
        line.Set("error", client::JsonValue::String("not a status record"));
      } else {
        line.Set("error", client::JsonValue::String(reply.error));
      }
      Line(line.Serialize());
    } else if (reply.record) {
      rows.push_back({address, client::DisplayText(reply.record->name), reply.record->version,
                      std::to_string(reply.record->count) + "/" +
                          std::to_string(reply.record->capacity),
                      client::DisplayText(reply.record->stage),
                      Milliseconds(reply.roundTrip) + " ms"});
    } else if (reply.answered) {
      // The reason takes the RTT column and dashes fill the four before it, because each row must
      // keep the six cells of the header.
      rows.push_back({address, "-", "-", "-", "-",
                      "not a status record: " + client::DisplayText(reply.raw)});
    } else {
      rows.push_back({address, "-", "-", "-", "-", reply.error});
    }
  }
  if (!json) {
    // The header joins the rows before measuring, so a column is never narrower than its title:
    // "ADDRESS" sets at least 7.
    rows.insert(rows.begin(), {"ADDRESS", "NAME", "VERSION", "PLAYERS", "STAGE", "RTT"});
    std::vector<std::size_t> widths(6, 0);
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        widths[c] = std::max(widths[c], DisplayWidth(row[c]));
      }
    }
    for (const auto& row : rows) {
      std::string text;
      // Stops before the last cell, which is appended without padding, so a long error there adds
      // no trailing spaces to the other lines.
      for (std::size_t c = 0; c + 1 < row.size(); ++c) {
        text += Pad(row[c], widths[c]) + "  ";
      }
      text += row.back();
      Line(text);
    }
  }
  // One reply without a record is enough for the failure status, even when the other servers are
  // up.
  return allAnswered ? kExitOk : kExitFailure;
}

}  // namespace vlm::cli
