/*
 * Loads the model once, then reads framed requests and answers them one at a time, so responses
 * come out in request order. Chat mode creates one conversation before the loop and passes it to
 * each answer; resident mode passes null, and a new conversation is made per request.
 */
#include "serve.h"

#include "stopwatch.h"

#include <exception>
#include <memory>
#include <text/text.h>

namespace runner {

std::optional<std::string> readRequest(text::LineReader& reader) {
    std::string request;
    bool first = true;
    while (auto line = reader.next()) {
        std::string repaired = text::repairUtf8(*line);
        // The whole line must equal the marker; with a trailing space it is ordinary prompt text.
        if (repaired == requestEndMarker) return request;
        // Testing `first` rather than an empty `request` keeps leading blank lines: the lines ""
        // and "a" give "\na".
        if (!first) request.push_back('\n');
        request += repaired;
        first = false;
    }
    return std::nullopt;
}

namespace {

std::string markerLine() {
    std::string line(responseEndMarker);
    line.push_back('\n');
    return line;
}

// Answers one non-empty request and writes its response.
void answer(ServeMode mode, const Settings& settings, ModelHost& host, Conversation* chat,
            std::string_view prompt, const Streams& streams) {
    const Stopwatch stopwatch;
    std::string response;
    try {
        std::unique_ptr<Conversation> fresh;
        if (!chat) {
            fresh = host.startConversation(settings.systemPrompt);
            chat = fresh.get();
        }
        response = chat->respond(prompt);
        logLine(streams, requestDoneLine(mode, response, stopwatch.seconds()));
    } catch (const std::exception& failure) {
        logLine(streams, requestFailedLine(mode, failure.what()));
        // The failure becomes the response, so the caller still gets its end marker and the loop
        // goes on.
        response = std::string("ERROR: ") + failure.what();
    }
    response.push_back('\n');
    response += markerLine();
    // Outside the try block, so a closed output ends the run instead of being answered as a failed
    // request.
    writeOutput(streams, response);
}

}  // namespace

int serveRequests(ServeMode mode, const Settings& settings, ModelHost& host,
                  const Streams& streams) {
    const Stopwatch loadStopwatch;
    logLine(streams, serveLoadingLine(mode, settings.modelId));
    std::unique_ptr<Conversation> chat;
    try {
        host.load();
        logLine(streams, serveReadyLine(loadStopwatch.seconds()));
        if (mode == ServeMode::chat) chat = host.startConversation(settings.systemPrompt);
    } catch (const std::exception& failure) {
        logLine(streams, loadFailedLine(failure.what()));
        return 1;
    }
    text::LineReader reader(streams.input);
    while (const auto request = readRequest(reader)) {
        const std::string_view prompt = text::trimWhiteSpace(*request);
        if (prompt.empty()) {
            // An empty request still gets its marker, which keeps responses paired with requests.
            writeOutput(streams, markerLine());
            continue;
        }
        answer(mode, settings, host, chat.get(), prompt, streams);
    }
    logLine(streams, stdinClosedLine(mode));
    return 0;
}

}  // namespace runner
