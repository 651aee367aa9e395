#pragma once
// Renders a parsed template: scopes, statements, expressions, limits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast.h"
#include "jinja/jinja.h"
#include "value.h"

namespace jinja::detail {

struct Scope {
    std::unordered_map<std::string, Value> vars;
    std::shared_ptr<Scope> parent;
};

class Interpreter {
public:
    Interpreter(const nlohmann::ordered_json& context, const RenderOptions& options);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Namespaces can contain themselves; the interpreter breaks such cycles when it ends.
    void registerNamespace(const std::shared_ptr<Dict>& ns) { namespaces_.push_back(ns); }

    std::string render(const Body& body);

    Value call(const Value& callee, CallArgs& args);
    const RenderOptions& options() const { return options_; }

    // Throws Error(limitExceeded) when a text being built passes the output limit.
    void checkSize(std::size_t bytes) const;

private:
    enum class Flow { normal, breakLoop, continueLoop };

    const RenderOptions& options_;
    TextLimit textLimit_;
    std::shared_ptr<Scope> scope_;
    std::unordered_map<std::string, Value> globals_;
    std::size_t iterations_ = 0;
    int depth_ = 0;
    std::uintptr_t stackBase_ = 0;
    // Scopes captured by macros (a macro lives in the scope it captures) and
    // namespaces: both can form reference cycles, cleared in the destructor.
    std::vector<std::shared_ptr<Scope>> capturedScopes_;
    std::vector<std::weak_ptr<Dict>> namespaces_;

    // Recursion through macros and deeply nested expressions is bounded by
    // maxRecursionDepth; this is the last guard for the thread's stack.
    void checkStack() const;

    struct DepthGuard {
        Interpreter& in;
        explicit DepthGuard(Interpreter& interpreter);
        ~DepthGuard() { --in.depth_; }
    };
    void countIteration();

    Flow renderBody(const Body& body, std::string& out);
    Flow renderStmt(const Stmt& stmt, std::string& out);
    struct ScopeRestore {
        Interpreter& in;
        std::shared_ptr<Scope> saved;
        ~ScopeRestore();
    };
    struct LoopLevel {
        const Stmt* stmt;
        std::shared_ptr<Scope> outer;                      // where the loop stands
        int depth;                                         // 0, or deeper through loop(items)
        std::shared_ptr<std::optional<Value>> lastChanged; // state of loop.changed()
    };
    Flow renderLoop(const Stmt& stmt, std::string& out);
    void runLoop(const Stmt& stmt, std::vector<Value> items, std::shared_ptr<Scope> outer, int depth,
                 std::string& out);
    static Value makeLoop(const LoopLevel& level, std::size_t index, const std::vector<Value>& items);
    void renderCallBlock(const Stmt& stmt, std::string& out);
    std::string capture(const Body& body);
    void append(std::string& out, std::string_view text) const;

    Value eval(const Expr& expr);
    Value evalInner(const Expr& expr);
    Value evalCompare(const Expr& expr);
    Value evalFilter(const Expr& expr, Value operand);
    CallArgs evalArgs(const Expr& expr, std::size_t firstArg);

    Value lookup(const std::string& name) const;
    void assign(const Target& target, Value value);
    Value makeMacro(const Stmt& stmt, std::shared_ptr<Scope> closure, std::string name);
};

}  // namespace jinja::detail
