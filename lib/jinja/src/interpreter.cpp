/*
 * Renders a template by walking its tree: statements append text to an output string, and
 * expressions are evaluated to values. Names live in a chain of scopes; scope_ points at the
 * innermost one, and loops, macros and scope blocks replace it for a while and then put the former
 * one back. Break and continue travel upwards as Flow results, while failures travel as Error
 * exceptions that pick up a line number on the way. Counters for iterations, call depth, text size
 * and stack use keep a template within the limits of the options.
 */
#include "interpreter.h"

#include "builtins.h"

namespace jinja::detail {

namespace {

// Far below the 8 MiB default stack of Linux threads, far above what real
// templates need (a few KiB per nested macro call).
constexpr std::uintptr_t maxStackBytes = 2u << 20;

// The address of the current stack frame, used only to measure the distance to the frame where
// rendering began.
inline std::uintptr_t stackPosition() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Errors raised below a statement carry no line; the statement adds its own.
[[noreturn]] void rethrowWithLine(const Error& e, int line) {
    // A line of 0 means none is known yet. A line that is already set is kept, so the innermost
    // node that has one is reported.
    throw Error(e.kind(), e.message(), e.line() ? e.line() : line);
}

}  // namespace

// The options are held by reference and must outlive the interpreter. Context values go into the
// root scope while the globals stay in their own map, so a context key named "range" hides the
// built-in function. A context that is not an object leaves the root scope empty.
Interpreter::Interpreter(const nlohmann::ordered_json& context, const RenderOptions& options)
    : options_(options), textLimit_(options.maxOutputBytes), scope_(std::make_shared<Scope>()) {
    globals_ = makeGlobals(*this);
    if (context.is_object())
        for (const auto& [key, value] : context.items()) scope_->vars[key] = Value::fromJson(value);
}

// A macro stored in a scope holds that same scope through its closure, so reference counting alone
// would free neither. Emptying the captured scopes, and the namespaces that are still alive,
// breaks these cycles.
Interpreter::~Interpreter() {
    for (auto& scope : capturedScopes_) scope->vars.clear();
    for (auto& weak : namespaces_)
        if (auto ns = weak.lock()) ns->entries.clear();
}

Interpreter::DepthGuard::DepthGuard(Interpreter& interpreter) : in(interpreter) {
    if (++in.depth_ > in.options_.maxRecursionDepth) {
        // The destructor does not run when a constructor throws, so the increment has to be undone
        // here. With a limit of 3, the fourth nested call fails and depth_ is back at 3.
        --in.depth_;
        throw Error(ErrorKind::limitExceeded,
                    "recursion deeper than " + std::to_string(in.options_.maxRecursionDepth) + " calls");
    }
}

// The count runs over the whole life of the interpreter and is not reset between loops, so nested
// loops add up. A filtered loop also pays for its filter pass: 10 items of which 4 are kept cost
// 14.
void Interpreter::countIteration() {
    if (++iterations_ > options_.maxLoopIterations)
        throw Error(ErrorKind::limitExceeded,
                    "more than " + std::to_string(options_.maxLoopIterations) + " loop iterations");
}

void Interpreter::checkSize(std::size_t bytes) const {
    if (bytes > options_.maxOutputBytes)
        throw Error(ErrorKind::limitExceeded, "output larger than " + std::to_string(options_.maxOutputBytes) + " bytes");
}

void Interpreter::append(std::string& out, std::string_view text) const {
    // Checked before the text is added, so a string that would pass the limit is not grown first.
    checkSize(out.size() + text.size());
    out += text;
}

void Interpreter::checkStack() const {
    std::uintptr_t here = stackPosition();
    // Assumes a stack that grows downwards, so deeper frames have lower addresses. The first
    // comparison keeps the unsigned subtraction from wrapping when the current frame is not below
    // the base.
    if (stackBase_ > here && stackBase_ - here > maxStackBytes)
        throw Error(ErrorKind::limitExceeded, "template nested too deeply");
}

std::string Interpreter::render(const Body& body) {
    // The base for checkStack. It has to be taken on the thread that does the rendering, before
    // the first statement runs.
    stackBase_ = stackPosition();
    std::string out;
    renderBody(body, out);
    return out;
}

// Stops at the first break or continue and hands it to the caller, so it passes through nested
// branches until runLoop acts on it.
Interpreter::Flow Interpreter::renderBody(const Body& body, std::string& out) {
    for (const auto& stmt : body) {
        Flow flow = renderStmt(*stmt, out);
        if (flow != Flow::normal) return flow;
    }
    return Flow::normal;
}

// Renders into a string of its own instead of the surrounding output. Macros, block assignments
// and filter blocks need the text as a value first.
std::string Interpreter::capture(const Body& body) {
    std::string out;
    renderBody(body, out);
    return out;
}

Interpreter::Flow Interpreter::renderStmt(const Stmt& stmt, std::string& out) {
    try {
        // Inside the try, so that a stack error is also given this statement's line.
        checkStack();
        switch (stmt.kind) {
        case Stmt::Kind::text: append(out, stmt.text); return Flow::normal;
        case Stmt::Kind::print: append(out, eval(*stmt.expr).str()); return Flow::normal;
        // The first true condition wins and later ones are not evaluated. No scope is opened, so a
        // name set inside a branch is still visible after it.
        case Stmt::Kind::branch:
            for (const auto& [condition, body] : stmt.branches)
                if (eval(*condition).truthy()) return renderBody(body, out);
            return renderBody(stmt.elseBody, out);
        case Stmt::Kind::loop: return renderLoop(stmt, out);
        case Stmt::Kind::assign: assign(stmt.target, eval(*stmt.expr)); return Flow::normal;
        case Stmt::Kind::blockAssign: {
            Value value(capture(stmt.body));
            // Filters run in the order written, each taking the result of the one before.
            for (const auto& f : stmt.filters) value = evalFilter(*f, std::move(value));
            assign(stmt.target, std::move(value));
            return Flow::normal;
        }
        // The macro is stored in the very scope it captures. It can therefore call itself by name,
        // and it sees names that are set in that scope after its definition.
        case Stmt::Kind::macro: scope_->vars[stmt.text] = makeMacro(stmt, scope_, stmt.text); return Flow::normal;
        case Stmt::Kind::callBlock: renderCallBlock(stmt, out); return Flow::normal;
        case Stmt::Kind::filterBlock: {
            Value value(capture(stmt.body));
            for (const auto& f : stmt.filters) value = evalFilter(*f, std::move(value));
            append(out, value.str());
            return Flow::normal;
        }
        case Stmt::Kind::breakLoop: return Flow::breakLoop;
        case Stmt::Kind::continueLoop: return Flow::continueLoop;
        case Stmt::Kind::scope: {
            auto inner = std::make_shared<Scope>();
            inner->parent = scope_;
            std::vector<std::pair<const Target*, Value>> values;
            // All values are evaluated while the outer scope is still current, and only then
            // assigned in the inner one. With a = 1, b = a, the b therefore gets the outer a and
            // not 1.
            for (const auto& [target, expr] : stmt.assignments) values.emplace_back(&target, eval(*expr));
            auto outer = scope_;
            scope_ = inner;
            for (auto& [target, value] : values) assign(*target, std::move(value));
            Flow flow;
            try {
                flow = renderBody(stmt.body, out);
            } catch (...) {
                scope_ = outer;
                throw;
            }
            scope_ = outer;
            // The flow is passed on, so a break inside such a block still reaches the loop around
            // it.
            return flow;
        }
        }
    } catch (const Error& e) {
        if (e.line()) throw;
        rethrowWithLine(e, stmt.line);
    }
    return Flow::normal;
}

// Runs on normal exit and on exceptions alike, so a loop body that throws does not leave its scope
// in place.
Interpreter::ScopeRestore::~ScopeRestore() { in.scope_ = std::move(saved); }

// Builds the loop variable anew for one iteration. For the second of 3 items index is 1, so
// loop.index is 2, revindex 2 and revindex0 1. At either end the missing neighbour is an undefined
// value with a hint, not an error.
Value Interpreter::makeLoop(const LoopLevel& level, std::size_t index, const std::vector<Value>& items) {
    auto loop = std::make_shared<Dict>();
    auto n = static_cast<std::int64_t>(items.size());
    auto i = static_cast<std::int64_t>(index);
    loop->entries = {
        {Value("index"), Value(i + 1)},
        {Value("index0"), Value(i)},
        {Value("revindex"), Value(n - i)},
        {Value("revindex0"), Value(n - i - 1)},
        {Value("first"), Value(i == 0)},
        {Value("last"), Value(i == n - 1)},
        {Value("length"), Value(n)},
        {Value("depth"), Value(level.depth + 1)},
        {Value("depth0"), Value(level.depth)},
        {Value("previtem"), index > 0 ? items[index - 1] : Value::undefined("there is no previous item")},
        {Value("nextitem"), index + 1 < items.size() ? items[index + 1] : Value::undefined("there is no next item")},
    };
    auto cycle = std::make_shared<Callable>();
    cycle->name = "cycle";
    // The index is captured by value, so the choice depends on the iteration alone: at index 4
    // with three arguments, 4 % 3 picks the second.
    cycle->call = [index](Interpreter&, CallArgs& args) -> Value {
        if (args.positional.empty()) throw Error(ErrorKind::typeError, "no items for cycling given");
        return args.positional[index % args.positional.size()];
    };
    loop->entries.emplace_back(Value("cycle"), Value(std::move(cycle)));
    auto changed = std::make_shared<Callable>();
    changed->name = "changed";
    // The last arguments are shared by all iterations of this loop level, though each iteration
    // has its own callable. They are compared together as one tuple, and the first call returns
    // true because nothing is stored yet.
    changed->call = [last = level.lastChanged](Interpreter&, CallArgs& args) -> Value {
        Value current = Value::list(args.positional, true);
        if (last->has_value() && equals(**last, current)) return Value(false);
        *last = std::move(current);
        return Value(true);
    };
    loop->entries.emplace_back(Value("changed"), Value(std::move(changed)));
    if (level.stmt->recursive) {
        auto recurse = std::make_shared<Callable>();
        recurse->name = "loop";
        // Makes loop(items) work: call() finds this callable on the loop dict. The nested run
        // starts from the scope where the loop stands, not from the body that calls it, and its
        // text is returned as a value. The statement is held as a plain pointer, so the parsed
        // template must outlive the callable.
        recurse->call = [stmt = level.stmt, outer = level.outer, depth = level.depth](Interpreter& in, CallArgs& args) {
            if (args.positional.size() != 1 || !args.keyword.empty())
                throw Error(ErrorKind::typeError, "loop() takes exactly one argument");
            DepthGuard guard(in);
            std::string out;
            in.runLoop(*stmt, iterate(args.positional[0]), outer, depth + 1, out);
            return Value(std::move(out));
        };
        loop->call = std::move(recurse);
    }
    return Value(std::move(loop));
}

Interpreter::Flow Interpreter::renderLoop(const Stmt& stmt, std::string& out) {
    runLoop(stmt, iterate(eval(*stmt.expr)), scope_, 0, out);
    // Break and continue end at the loop they belong to, so the surrounding body carries on as
    // normal.
    return Flow::normal;
}

// Every iteration gets a fresh scope below the loop's surroundings: names set
// in the body last for that iteration only, as in Jinja.
void Interpreter::runLoop(const Stmt& stmt, std::vector<Value> items, std::shared_ptr<Scope> outer, int depth,
                          std::string& out) {
    LoopLevel level{&stmt, outer, depth, std::make_shared<std::optional<Value>>()};
    {
        // The enclosing block ends before the else body is rendered, so that body runs in the
        // scope that was current on entry and does not see the loop's names.
        ScopeRestore restore{*this, scope_};
        auto freshScope = [&] {
            auto inner = std::make_shared<Scope>();
            inner->parent = outer;
            scope_ = inner;
        };
        // The condition is applied to all items before the first body runs. This way loop.length,
        // loop.last and loop.nextitem count only kept items: filtering 1, 2, 3, 4 for even numbers
        // gives a length of 2.
        if (stmt.condition) {
            std::vector<Value> kept;
            for (auto& item : items) {
                countIteration();
                freshScope();
                assign(stmt.target, item);
                if (eval(*stmt.condition).truthy()) kept.push_back(std::move(item));
            }
            items = std::move(kept);
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            countIteration();
            freshScope();
            assign(stmt.target, items[i]);
            // Set after the target, so "loop" refers to the loop variable even if a target has the
            // same name. During the filter pass it is not set for this loop.
            scope_->vars["loop"] = makeLoop(level, i, items);
            // Continue needs no case of its own, because renderBody has already skipped the rest
            // of the body.
            if (renderBody(stmt.body, out) == Flow::breakLoop) break;
        }
    }
    // Tests the filtered list, so the else body also runs when the condition rejected every item.
    // It does not run after a break, since the list is then not empty.
    if (items.empty()) renderBody(stmt.elseBody, out);
}

void Interpreter::renderCallBlock(const Stmt& stmt, std::string& out) {
    const Expr& call = *stmt.expr;
    Value callee = eval(*call.children[0]);
    CallArgs args = evalArgs(call, 1);
    // The block's body becomes a macro that the callee can invoke as caller(). Its closure is the
    // current scope, so the body sees the names around the call block and not those inside the
    // callee.
    args.keyword.emplace_back("caller", makeMacro(stmt, scope_, "caller"));
    append(out, this->call(callee, args).str());
}

// Creates the callable without running anything; arguments are bound and defaults evaluated at
// each call. The closure is recorded for the destructor to clear. The statement is captured by
// pointer, so the parsed template must outlive the macro.
Value Interpreter::makeMacro(const Stmt& stmt, std::shared_ptr<Scope> closure, std::string name) {
    capturedScopes_.push_back(closure);
    auto callable = std::make_shared<Callable>();
    callable->name = name;
    const Stmt* macro = &stmt;
    callable->call = [macro, closure, name](Interpreter& in, CallArgs& args) -> Value {
        DepthGuard guard(in);
        auto scope = std::make_shared<Scope>();
        // The parent is the scope of the definition, not that of the call, so a macro cannot see
        // its caller's local names.
        scope->parent = closure;
        const auto& params = macro->params;
        std::vector<bool> bound(params.size(), false);
        std::vector<Value> varargs;
        for (std::size_t i = 0; i < args.positional.size(); ++i) {
            if (i < params.size()) {
                scope->vars[params[i].first] = args.positional[i];
                bound[i] = true;
            } else if (macro->catchVarargs) {
                varargs.push_back(args.positional[i]);
            } else {
                throw Error(ErrorKind::typeError, "macro '" + name + "' takes not more than " +
                                                      std::to_string(params.size()) + " argument(s)");
            }
        }
        Value kwargs = Value::dict();
        for (auto& [key, value] : args.keyword) {
            bool matched = false;
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (params[i].first != key) continue;
                // For a macro m(a, b), the call m(1, a=2) fails here because the positional 1 has
                // already bound a.
                if (bound[i]) throw Error(ErrorKind::typeError, "macro '" + name + "' got multiple values for argument '" + key + "'");
                scope->vars[key] = value;
                bound[i] = true;
                matched = true;
            }
            if (matched) continue;
            // A caller is accepted even by a macro that takes no extra keywords, since call blocks
            // pass it every time.
            if (key == "caller") scope->vars["caller"] = value;
            else if (macro->catchKwargs) kwargs.asDict().set(Value(key), value);
            else throw Error(ErrorKind::typeError, "macro '" + name + "' takes no keyword argument '" + key + "'");
        }
        scope->vars["varargs"] = Value::list(std::move(varargs), true);
        scope->vars["kwargs"] = kwargs;
        // The switch happens after the arguments are bound, so errors thrown during binding have
        // no scope to restore.
        auto outer = in.scope_;
        in.scope_ = scope;
        try {
            // Defaults are evaluated from left to right inside the macro's scope, so they can use
            // earlier parameters: m(a, b=a) called as m(1) gives b the value 1. A parameter
            // without a default becomes undefined, and the call itself does not fail.
            for (std::size_t i = 0; i < params.size(); ++i) {
                if (bound[i]) continue;
                scope->vars[params[i].first] = params[i].second
                                                   ? in.eval(*params[i].second)
                                                   : Value::undefined("parameter '" + params[i].first + "' was not provided");
            }
            std::string result = in.capture(macro->body);
            in.scope_ = outer;
            return Value(std::move(result));
        } catch (...) {
            in.scope_ = outer;
            throw;
        }
    };
    return Value(std::move(callable));
}

// Searches from the innermost scope outwards and then the globals. A missing name gives an
// undefined value whose hint carries the message, so that tests and filters can still receive it.
Value Interpreter::lookup(const std::string& name) const {
    for (const Scope* s = scope_.get(); s; s = s->parent.get()) {
        auto it = s->vars.find(name);
        if (it != s->vars.end()) return it->second;
    }
    auto it = globals_.find(name);
    if (it != globals_.end()) return it->second;
    return Value::undefined("'" + name + "' is undefined");
}

void Interpreter::assign(const Target& target, Value value) {
    switch (target.kind) {
    // Writes to the current scope only and does not touch an outer variable of the same name, so a
    // counter set in a loop body is lost after the iteration.
    case Target::Kind::name: scope_->vars[target.name] = std::move(value); return;
    case Target::Kind::attribute: {
        // The namespace is found through the whole scope chain, which lets a loop body change
        // state that belongs to an outer scope.
        Value ns = lookup(target.name);
        if (!ns.isDict() || !ns.asDict().isNamespace)
            throw Error(ErrorKind::typeError, "cannot assign attribute on non-namespace object");
        ns.asDict().set(Value(target.attribute), std::move(value));
        return;
    }
    case Target::Kind::tuple: {
        std::vector<Value> items = iterate(value);
        // The counts are compared before anything is assigned, so a mismatch at this level sets no
        // names. Nested targets such as a, (b, c) are handled by the recursion below.
        if (items.size() != target.items.size())
            throw Error(ErrorKind::typeError, items.size() > target.items.size()
                                                  ? "too many values to unpack (expected " + std::to_string(target.items.size()) + ")"
                                                  : "not enough values to unpack (expected " + std::to_string(target.items.size()) +
                                                        ", got " + std::to_string(items.size()) + ")");
        for (std::size_t i = 0; i < items.size(); ++i) assign(target.items[i], std::move(items[i]));
        return;
    }
    }
}

Value Interpreter::call(const Value& callee, CallArgs& args) {
    if (callee.isCallable()) return callee.asCallable().call(*this, args);
    // A dict with a call member is callable as well; the variable of a recursive loop is one.
    if (callee.isDict() && callee.asDict().call) return callee.asDict().call->call(*this, args);
    if (callee.isUndefined()) {
        const Undefined& u = callee.asUndefined();
        // The hint stored when the value was created becomes the message, so the error tells why
        // the callee is undefined.
        throw Error(u.unsafe ? ErrorKind::unsafe : ErrorKind::undefinedCall, u.hint);
    }
    throw Error(ErrorKind::typeError, "'" + callee.typeName() + "' object is not callable");
}

// Children before firstArg belong to the caller, which passes 1 because child 0 is the callee or
// operand. Positional arguments are evaluated before keywords, each group in order.
CallArgs Interpreter::evalArgs(const Expr& expr, std::size_t firstArg) {
    CallArgs args;
    for (std::size_t i = firstArg; i < expr.children.size(); ++i) args.positional.push_back(eval(*expr.children[i]));
    for (const auto& [key, value] : expr.keywords) args.keyword.emplace_back(key, eval(*value));
    return args;
}

// The operand comes in as a value and is not read from the expression, so the same code serves
// both filters in expressions and filters applied to captured text.
Value Interpreter::evalFilter(const Expr& expr, Value operand) {
    CallArgs args = evalArgs(expr, 1);
    return applyFilter(*this, expr.name, operand, args);
}

Value Interpreter::eval(const Expr& expr) {
    try {
        checkStack();
        return evalInner(expr);
    } catch (const Error& e) {
        if (e.line()) throw;
        rethrowWithLine(e, expr.line);
    }
}

// Handles chains, with one more child than operators. For 1 < 5 < 3, the first step holds, 5
// becomes the left side and 5 < 3 gives false. Each operand is evaluated at most once, and those
// after the first false comparison are not evaluated.
Value Interpreter::evalCompare(const Expr& expr) {
    Value left = eval(*expr.children[0]);
    for (std::size_t i = 0; i < expr.ops.size(); ++i) {
        Value right = eval(*expr.children[i + 1]);
        const std::string& op = expr.ops[i];
        bool result;
        if (op == "==") result = equals(left, right);
        else if (op == "!=") result = !equals(left, right);
        else if (op == "<") result = lessThan(left, right);
        else if (op == ">") result = lessThan(right, left);
        else if (op == "<=") result = lessThan(left, right) || equals(left, right);
        else if (op == ">=") result = lessThan(right, left) || equals(left, right);
        else if (op == "in") result = contains(right, left);
        else result = !contains(right, left);
        if (!result) return Value(false);
        left = std::move(right);
    }
    return Value(true);
}

Value Interpreter::evalInner(const Expr& expr) {
    switch (expr.kind) {
    case Expr::Kind::literal: return expr.value;
    case Expr::Kind::name: return lookup(expr.name);
    case Expr::Kind::list:
    case Expr::Kind::tuple: {
        std::vector<Value> items;
        items.reserve(expr.children.size());
        for (const auto& child : expr.children) items.push_back(eval(*child));
        return Value::list(std::move(items), expr.kind == Expr::Kind::tuple);
    }
    case Expr::Kind::dict: {
        Value d = Value::dict();
        // Children alternate between key and value, so two entries take four children and i visits
        // 0 and 2.
        for (std::size_t i = 0; i + 1 < expr.children.size(); i += 2) {
            Value key = eval(*expr.children[i]);
            // Lists and tuples share one value type, so the tuple flag decides which of them may
            // serve as a key.
            if (key.isList() && !key.asList().tuple) throw Error(ErrorKind::typeError, "unhashable type: 'list'");
            if (key.isDict()) throw Error(ErrorKind::typeError, "unhashable type: 'dict'");
            d.asDict().set(std::move(key), eval(*expr.children[i + 1]));
        }
        return d;
    }
    case Expr::Kind::getattr: {
        Value object = eval(*expr.children[0]);
        if (object.isUndefined()) failUndefined(object);
        return getAttribute(object, expr.name);
    }
    case Expr::Kind::getitem: {
        Value object = eval(*expr.children[0]);
        if (object.isUndefined()) failUndefined(object);
        return getItem(object, eval(*expr.children[1]));
    }
    case Expr::Kind::slice: {
        Value object = eval(*expr.children[0]);
        if (object.isUndefined()) failUndefined(object);
        // An omitted part is a null child and becomes a none value. The three parts are stored in
        // locals because C++ does not fix the order in which function arguments are evaluated.
        auto part = [&](std::size_t i) { return expr.children[i] ? eval(*expr.children[i]) : Value(nullptr); };
        Value start = part(1);
        Value stop = part(2);
        Value step = part(3);
        return sliceOf(object, start, stop, step);
    }
    case Expr::Kind::call: {
        Value callee = eval(*expr.children[0]);
        CallArgs args = evalArgs(expr, 1);
        return call(callee, args);
    }
    case Expr::Kind::filter: return evalFilter(expr, eval(*expr.children[0]));
    case Expr::Kind::test: {
        // No check for undefined here: a test such as "is defined" has to receive the undefined
        // operand.
        Value operand = eval(*expr.children[0]);
        CallArgs args = evalArgs(expr, 1);
        bool result = applyTest(*this, expr.name, operand, args);
        return Value(expr.negated ? !result : result);
    }
    case Expr::Kind::unary: {
        Value operand = eval(*expr.children[0]);
        // Handled before the undefined check, so "not x" is decided by truthiness even when x is
        // missing.
        if (expr.name == "not") return Value(!operand.truthy());
        if (operand.isUndefined()) failUndefined(operand);
        if (operand.isBool() || operand.isInt()) {
            std::int64_t v = operand.toInt();
            if (expr.name == "-") {
                // The negative range of a 64-bit integer reaches one further than the positive
                // one, so this value has no negation that fits.
                if (v == INT64_MIN) throw Error(ErrorKind::typeError, "integer overflow");
                return Value(-v);
            }
            return Value(v);
        }
        if (operand.isFloat()) return Value(expr.name == "-" ? -operand.asFloat() : operand.asFloat());
        throw Error(ErrorKind::typeError, "bad operand type for unary " + expr.name + ": '" + operand.typeName() + "'");
    }
    case Expr::Kind::binary: {
        if (expr.name == "and") {
            Value left = eval(*expr.children[0]);
            // Gives back an operand, not a boolean, and evaluates the right side only when needed:
            // 0 and x is 0 without looking at x, and 0 or 5 is 5.
            return left.truthy() ? eval(*expr.children[1]) : left;
        }
        if (expr.name == "or") {
            Value left = eval(*expr.children[0]);
            return left.truthy() ? left : eval(*expr.children[1]);
        }
        Value left = eval(*expr.children[0]);
        Value right = eval(*expr.children[1]);
        return binaryOp(*this, expr.name, left, right);
    }
    case Expr::Kind::compare: return evalCompare(expr);
    case Expr::Kind::conditional:
        // The children are stored as value, condition, else value. The condition is evaluated
        // first and then just the chosen side, so the other one cannot raise an error.
        if (eval(*expr.children[1]).truthy()) return eval(*expr.children[0]);
        if (expr.children[2]) return eval(*expr.children[2]);
        return Value::undefined("the inline if-expression evaluated to false and no else section was defined.");
    }
    return Value();
}

}  // namespace jinja::detail
