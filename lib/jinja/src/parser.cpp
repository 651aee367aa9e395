/*
 * Turns template source into a tree of statements and expressions by recursive descent over a
 * vector of tokens made up front. parseBody gathers statements until a closing tag, parseStatement
 * dispatches on the tag name, and the statement methods call parseBody again for nested content.
 * Expressions descend from parseExpression through the precedence levels to parsePrimary, with the
 * loosest operators nearest the top. The methods share the cursor pos_, so each must leave it
 * where its caller expects. The first error throws and ends the parse.
 */
#include "parser.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include "builtins.h"
#include "lexer.h"

namespace jinja::detail {

namespace {

// Deeper nesting than this is no real template and would exhaust the stack.
constexpr int maxNesting = 128;
// Limits the height of the finished tree, which depth_ cannot see: the operator loops build a + b
// + c + d without recursing, yet the result is three binary nodes high.
constexpr int maxExpressionDepth = 256;

using T = Token::Type;

// An instance serves for one parse, since the cursor only moves forward. Token references obtained
// from current() stay valid across advance() because tokens_ is not modified after construction.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Body parseAll() {
        // With no end tags to match, this returns only at the end token. A stray "endif" at the
        // top level therefore goes to parseStatement and is reported as an unknown tag.
        Body body = parseBody({});
        if (current().type != T::end) fail("unexpected '" + current().value + "'");
        return body;
    }

private:
    // Must not be empty and must finish with an end token: current() indexes without a check, and
    // the loops rely on meeting that token.
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    // Number of enclosing for bodies in the current macro or call block; break and continue are
    // legal only while it is above zero.
    int loopDepth_ = 0;

    // Counts recursion for both statement bodies and unary expressions in the one counter depth_,
    // and undoes the count on scope exit. For "{{ ((x)) }}" the depth reaches 4: one for the body,
    // one for each parenthesis and one for x.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > maxNesting) p.fail("template nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };

    const Token& current() const { return tokens_[pos_]; }
    // Looking past the end yields the last token instead of reading out of bounds.
    const Token& peek(std::size_t ahead = 1) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    void advance() {
        // The cursor never leaves the last token, so a loop waiting for a closing symbol must fail
        // on the end token itself; here the parse call inside the loop does that.
        if (pos_ + 1 < tokens_.size()) ++pos_;
    }

    // Reports the line of the current token. Code that has already moved past the offending token
    // throws Error directly with a line it saved earlier.
    [[noreturn]] void fail(const std::string& message) const { throw Error(ErrorKind::syntax, message, current().line); }

    static std::string describe(const Token& t) {
        switch (t.type) {
        case T::end: return "end of template";
        case T::printEnd: return "end of print statement";
        case T::blockEnd: return "end of statement block";
        case T::text: return "text";
        case T::string: return "string";
        default: return "'" + t.value + "'";
        }
    }

    bool isOp(std::string_view op) const { return current().type == T::op && current().value == op; }
    bool isName(std::string_view name) const { return current().type == T::name && current().value == name; }

    void expectOp(std::string_view op) {
        if (!isOp(op)) fail("expected '" + std::string(op) + "', got " + describe(current()));
        advance();
    }
    std::string expectName() {
        if (current().type != T::name) fail("expected a name, got " + describe(current()));
        std::string name = current().value;
        advance();
        return name;
    }
    void expectBlockEnd() {
        if (current().type != T::blockEnd) fail("expected end of statement block, got " + describe(current()));
        advance();
    }

    // ---- statements ----

    static bool references(const Expr* e, std::string_view name) {
        // Null children are normal: an if-expression without else, an omitted slice part, or a
        // filter that has no operand of its own.
        if (!e) return false;
        if (e->kind == Expr::Kind::name && e->name == name) return true;
        for (const auto& child : e->children)
            if (references(child.get(), name)) return true;
        for (const auto& [key, value] : e->keywords)
            if (references(value.get(), name)) return true;
        return false;
    }

    // Whether a body reads `name` (nested macros included, as Jinja's analysis does not stop there either).
    static bool references(const Body& body, std::string_view name) {
        for (const auto& s : body) {
            if (references(s->expr.get(), name) || references(s->condition.get(), name)) return true;
            for (const auto& [cond, branch] : s->branches)
                if (references(cond.get(), name) || references(branch, name)) return true;
            if (references(s->body, name) || references(s->elseBody, name)) return true;
            for (const auto& [param, def] : s->params)
                if (references(def.get(), name)) return true;
            for (const auto& f : s->filters)
                if (references(f.get(), name)) return true;
            // Only the assigned values are searched; a target is written to, not read, so it does
            // not count.
            for (const auto& [target, value] : s->assignments)
                if (references(value.get(), name)) return true;
        }
        return false;
    }

    // Parses until "{% <one of endTags>" and leaves the stream on that name.
    Body parseBody(std::initializer_list<std::string_view> endTags) {
        // Nested blocks recurse through here, so this guard is what limits how deeply they can be
        // stacked.
        DepthGuard guard(*this);
        Body body;
        while (true) {
            const Token& t = current();
            if (t.type == T::end) {
                // The message names only the first of endTags, even when several would be
                // accepted.
                if (endTags.size() != 0) fail("unexpected end of template, expected '" + std::string(*endTags.begin()) + "'");
                return body;
            }
            if (t.type == T::text) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::text;
                s->line = t.line;
                s->text = t.value;
                body.push_back(std::move(s));
                advance();
            } else if (t.type == T::printBegin) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::Kind::print;
                s->line = t.line;
                advance();
                s->expr = parseTuple(false);
                if (current().type != T::printEnd) fail("expected end of print statement, got " + describe(current()));
                advance();
                body.push_back(std::move(s));
            } else if (t.type == T::blockBegin) {
                // Looks past the opening "{%" without consuming it, so an end tag can be told from
                // a nested statement before the cursor moves.
                const Token& tag = peek();
                if (tag.type == T::name &&
                    std::find(endTags.begin(), endTags.end(), std::string_view(tag.value)) != endTags.end()) {
                    // Stops on the tag name rather than after it, because callers such as parseIf
                    // read the name to learn which tag ended the body. They then advance and check
                    // the block end themselves.
                    advance();
                    return body;
                }
                advance();
                body.push_back(parseStatement());
            } else {
                fail("unexpected " + describe(t));
            }
        }
    }

    std::unique_ptr<Stmt> parseStatement() {
        if (current().type != T::name) fail("tag name expected");
        // The tag and its line are copied before the cursor moves, so errors below point at the
        // tag itself and not at the token after it.
        std::string tag = current().value;
        int line = current().line;
        auto s = std::make_unique<Stmt>();
        s->line = line;
        advance();
        if (tag == "if") parseIf(*s);
        else if (tag == "for") parseFor(*s);
        else if (tag == "set") parseSet(*s);
        else if (tag == "macro") parseMacro(*s);
        else if (tag == "call") parseCallBlock(*s);
        else if (tag == "filter") parseFilterBlock(*s);
        else if (tag == "with") parseWith(*s);
        else if (tag == "generation") parseGeneration(*s);
        else if (tag == "break" || tag == "continue") {
            if (loopDepth_ == 0) throw Error(ErrorKind::syntax, "'" + tag + "' outside of a loop", line);
            s->kind = tag == "break" ? Stmt::Kind::breakLoop : Stmt::Kind::continueLoop;
            expectBlockEnd();
        } else {
            throw Error(ErrorKind::syntax, "encountered unknown tag '" + tag + "'", line);
        }
        return s;
    }

    // Each pass handles one condition and its body. A template with if, elif and else ends up with
    // two entries in branches plus elseBody.
    void parseIf(Stmt& s) {
        s.kind = Stmt::Kind::branch;
        while (true) {
            ExprPtr cond = parseTuple(false);
            expectBlockEnd();
            Body body = parseBody({"elif", "else", "endif"});
            s.branches.emplace_back(std::move(cond), std::move(body));
            std::string tag = current().value;
            advance();
            // The cursor now sits on the elif condition, just as it sat on the first condition
            // after "if", so the loop can simply repeat.
            if (tag == "elif") continue;
            if (tag == "else") {
                expectBlockEnd();
                s.elseBody = parseBody({"endif"});
                advance();
            }
            expectBlockEnd();
            return;
        }
    }

    // Reads the parts in their fixed order: target, iterable, optional filter condition, optional
    // "recursive", body, optional else body.
    void parseFor(Stmt& s) {
        s.kind = Stmt::Kind::loop;
        s.target = parseTarget(true);
        if (!isName("in")) fail("expected 'in', got " + describe(current()));
        advance();
        // The iterable is read without if-expressions; otherwise "for x in xs if x" would take the
        // "if" as the start of a conditional instead of leaving it as the loop's filter.
        s.expr = parseTuple(false, /*withCondition=*/false);
        if (isName("if")) {
            advance();
            s.condition = parseExpression();
        }
        if (isName("recursive")) {
            advance();
            s.recursive = true;
        }
        expectBlockEnd();
        // Raised only around the main body. The else body is parsed after the decrement, so a
        // break there belongs to an outer loop, or is an error when there is none.
        ++loopDepth_;
        s.body = parseBody({"endfor", "else"});
        --loopDepth_;
        if (current().value == "else") {
            advance();
            expectBlockEnd();
            s.elseBody = parseBody({"endfor"});
        }
        advance();
        expectBlockEnd();
    }

    // Handles both forms: "set x = expr" and the block form that captures everything up to
    // "endset", optionally through filters, as in "set x | upper".
    void parseSet(Stmt& s) {
        s.target = parseTarget(true);
        if (isOp("=")) {
            advance();
            s.kind = Stmt::Kind::assign;
            s.expr = parseTuple(false);
            expectBlockEnd();
            return;
        }
        // Capturing a block works only with a plain name; an attribute or a tuple needs the "="
        // form.
        if (s.target.kind != Target::Kind::name) fail("expected '=' after a set target");
        s.kind = Stmt::Kind::blockAssign;
        parseFilterChain(s.filters);
        expectBlockEnd();
        s.body = parseBody({"endset"});
        advance();
        expectBlockEnd();
    }

    // Collects filters in the order written, each without an operand, since the input is the text
    // of a block rather than an expression.
    void parseFilterChain(std::vector<ExprPtr>& filters) {
        while (isOp("|")) {
            advance();
            filters.push_back(parseFilter(nullptr));
        }
    }

    // Shared by macros and call blocks. A null default marks a parameter as required, and a
    // trailing comma before ")" is accepted.
    void parseParams(std::vector<std::pair<std::string, ExprPtr>>& params) {
        expectOp("(");
        bool sawDefault = false;
        while (!isOp(")")) {
            if (!params.empty()) expectOp(",");
            if (isOp(")")) break;
            std::string name = expectName();
            ExprPtr def;
            if (isOp("=")) {
                advance();
                def = parseExpression();
                sawDefault = true;
            } else if (sawDefault) {
                fail("non-default argument follows default argument");
            }
            params.emplace_back(std::move(name), std::move(def));
        }
        advance();
    }

    void parseMacro(Stmt& s) {
        s.kind = Stmt::Kind::macro;
        s.text = expectName();
        parseParams(s.params);
        expectBlockEnd();
        // A macro body does not run as part of the loop around its definition, so the count
        // restarts at zero and a break directly inside the macro is rejected. The old value is put
        // back for the rest of the loop.
        int savedLoops = loopDepth_;
        loopDepth_ = 0;
        s.body = parseBody({"endmacro"});
        loopDepth_ = savedLoops;
        // Records whether the body reads these names at all, so that extra arguments can be
        // treated differently for macros that use them.
        s.catchVarargs = references(s.body, "varargs");
        s.catchKwargs = references(s.body, "kwargs");
        advance();
        // The macro's name may be repeated after "endmacro"; a different name is left in place and
        // fails the check below.
        if (current().type == T::name && current().value == s.text) advance();
        expectBlockEnd();
    }

    void parseCallBlock(Stmt& s) {
        s.kind = Stmt::Kind::callBlock;
        if (isOp("(")) parseParams(s.params);
        s.expr = parseExpression();
        // The outermost node must be the call itself, so "call f()|upper" is rejected because its
        // top node is a filter.
        if (s.expr->kind != Expr::Kind::call) fail("expected call");
        expectBlockEnd();
        int savedLoops = loopDepth_;
        // As in parseMacro, the body is separate from any surrounding loop.
        loopDepth_ = 0;
        s.body = parseBody({"endcall"});
        loopDepth_ = savedLoops;
        advance();
        expectBlockEnd();
    }

    void parseFilterBlock(Stmt& s) {
        s.kind = Stmt::Kind::filterBlock;
        // The first filter follows the tag name directly, without a "|"; any further ones are read
        // as a chain.
        s.filters.push_back(parseFilter(nullptr));
        parseFilterChain(s.filters);
        expectBlockEnd();
        s.body = parseBody({"endfilter"});
        advance();
        expectBlockEnd();
    }

    // The list of assignments may be empty, in which case the block is just a new scope.
    void parseWith(Stmt& s) {
        s.kind = Stmt::Kind::scope;
        while (current().type != T::blockEnd) {
            if (!s.assignments.empty()) expectOp(",");
            // Commas separate assignments here, so a tuple target must be in parentheses: "with
            // (a, b) = pair, c = 1" has two assignments.
            Target target = parseTarget(false);
            expectOp("=");
            s.assignments.emplace_back(std::move(target), parseExpression());
        }
        expectBlockEnd();
        s.body = parseBody({"endwith"});
        advance();
        expectBlockEnd();
    }

    // The tag takes no arguments and yields the same kind of node as a "with" that has no
    // assignments.
    void parseGeneration(Stmt& s) {
        s.kind = Stmt::Kind::scope;
        expectBlockEnd();
        s.body = parseBody({"endgeneration"});
        advance();
        expectBlockEnd();
    }

    Target parseNameTarget(bool allowAttribute) {
        Target t;
        t.name = expectName();
        if (allowAttribute && isOp(".")) {
            advance();
            t.kind = Target::Kind::attribute;
            t.attribute = expectName();
        }
        return t;
    }

    // Reads a name, an attribute such as ns.x, or a tuple of names. Without allowTuple, a tuple is
    // accepted only inside parentheses; a single parenthesized name stays a plain name.
    Target parseTarget(bool allowTuple) {
        bool parenthesized = false;
        if (isOp("(")) {
            advance();
            parenthesized = true;
        }
        // An attribute is possible only for a first target outside parentheses; later tuple items
        // are read as plain names.
        Target first = parseNameTarget(!parenthesized);
        if (!(allowTuple || parenthesized) || !isOp(",")) {
            if (parenthesized) expectOp(")");
            return first;
        }
        Target tuple;
        tuple.kind = Target::Kind::tuple;
        tuple.items.push_back(std::move(first));
        while (isOp(",")) {
            advance();
            if (current().type != T::name) break;
            tuple.items.push_back(parseNameTarget(false));
        }
        if (parenthesized) expectOp(")");
        return tuple;
    }

    // ---- expressions ----

    // Every finished node passes here: a tree deeper than the limit (e.g. a
    // chain of thousands of "+") would exhaust the stack when evaluated or freed.
    ExprPtr seal(ExprPtr e) {
        int depth = 0;
        for (const auto& child : e->children)
            if (child) depth = std::max(depth, child->depth);
        for (const auto& [key, value] : e->keywords) depth = std::max(depth, value->depth);
        e->depth = depth + 1;
        if (e->depth > maxExpressionDepth) fail("expression nested too deeply");
        return e;
    }

    // Creates a bare node. Literals and names are used as they come, while nodes given children go
    // on to seal().
    ExprPtr make(Expr::Kind kind, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    // A comma-separated list becomes a tuple; `explicitParens` allows "()".
    ExprPtr parseTuple(bool explicitParens, bool withCondition = true) {
        int line = current().line;
        std::vector<ExprPtr> items;
        bool sawComma = false;
        while (true) {
            if (!items.empty()) {
                if (!isOp(",")) break;
                advance();
                sawComma = true;
            }
            // Allows a trailing comma: "(a,)" ends here with one item and sawComma set, and so
            // becomes a one-item tuple.
            if (isTupleEnd()) break;
            items.push_back(withCondition ? parseExpression() : parseOr());
        }
        // Without a comma there is no tuple, so "(a)" is just a. An empty list is accepted only
        // for an explicit "()".
        if (!sawComma) {
            if (!items.empty()) return std::move(items[0]);
            if (!explicitParens) fail("expected an expression, got " + describe(current()));
        }
        auto e = make(Expr::Kind::tuple, line);
        e->children = std::move(items);
        return seal(std::move(e));
    }

    bool isTupleEnd() const {
        const Token& t = current();
        if (t.type == T::printEnd || t.type == T::blockEnd || t.type == T::end) return true;
        if (t.type == T::op && (t.value == ")" || t.value == "]" || t.value == "}")) return true;
        return t.type == T::name && (t.value == "in" || t.value == "if" || t.value == "recursive");
    }

    // Stores the value first, then the condition, then the alternative, so "a if b else c" gives
    // children a, b, c. The third is always present but null when there is no else.
    ExprPtr parseExpression() {
        ExprPtr expr = parseOr();
        while (isName("if")) {
            int line = current().line;
            advance();
            auto e = make(Expr::Kind::conditional, line);
            ExprPtr cond = parseOr();
            ExprPtr otherwise;
            if (isName("else")) {
                advance();
                // Recursing makes the alternative swallow whatever conditional follows: "a if p
                // else b if q else c" means a if p, else (b if q else c).
                otherwise = parseExpression();
            }
            e->children.push_back(std::move(expr));
            e->children.push_back(std::move(cond));
            e->children.push_back(std::move(otherwise));
            expr = seal(std::move(e));
        }
        return expr;
    }

    // Child 0 is the left operand and child 1 the right. It also serves "and" and "or", which
    // differ from arithmetic only by name in the tree.
    ExprPtr binary(std::string op, ExprPtr left, ExprPtr right, int line) {
        auto e = make(Expr::Kind::binary, line);
        e->name = std::move(op);
        e->children.push_back(std::move(left));
        e->children.push_back(std::move(right));
        return seal(std::move(e));
    }

    // The loosest operator level below the if-expression. As in the other operator loops, each
    // result becomes the next left operand, which makes chains group from the left.
    ExprPtr parseOr() {
        ExprPtr left = parseAnd();
        while (isName("or")) {
            int line = current().line;
            advance();
            left = binary("or", std::move(left), parseAnd(), line);
        }
        return left;
    }

    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (isName("and")) {
            int line = current().line;
            advance();
            left = binary("and", std::move(left), parseNot(), line);
        }
        return left;
    }

    // Sits above comparisons, so "not a in b" means not (a in b).
    ExprPtr parseNot() {
        if (isName("not")) {
            // Repeated "not" recurses here without going through parseUnary, so it needs a guard
            // of its own.
            DepthGuard guard(*this);
            auto e = make(Expr::Kind::unary, current().line);
            advance();
            e->name = "not";
            e->children.push_back(parseNot());
            return seal(std::move(e));
        }
        return parseCompare();
    }

    // A chain is kept as one flat node: "a < b <= c" has children a, b, c and ops "<" and "<=".
    // There is always one more child than there are operators.
    ExprPtr parseCompare() {
        int line = current().line;
        ExprPtr first = parseMath1();
        std::vector<std::string> ops;
        std::vector<ExprPtr> operands;
        while (true) {
            const Token& t = current();
            std::string op;
            if (t.type == T::op && (t.value == "==" || t.value == "!=" || t.value == "<" || t.value == "<=" ||
                                    t.value == ">" || t.value == ">=")) {
                op = t.value;
                advance();
            } else if (isName("in")) {
                op = "in";
                // The two-word operator needs a look at the next token, since "not" alone does not
                // continue a comparison. Both words are consumed and stored as "notin".
                advance();
            } else if (isName("not") && peek().type == T::name && peek().value == "in") {
                op = "notin";
                advance();
                advance();
            } else {
                break;
            }
            ops.push_back(op);
            operands.push_back(parseMath1());
        }
        if (ops.empty()) return first;
        auto e = make(Expr::Kind::compare, line);
        e->children.push_back(std::move(first));
        for (auto& o : operands) e->children.push_back(std::move(o));
        e->ops = std::move(ops);
        return seal(std::move(e));
    }

    ExprPtr parseMath1() {
        ExprPtr left = parseConcat();
        while (isOp("+") || isOp("-")) {
            std::string op = current().value;
            int line = current().line;
            advance();
            left = binary(op, std::move(left), parseConcat(), line);
        }
        return left;
    }

    // Binds tighter than + and - but looser than *, so "1 ~ 2 * 3" joins 1 and 6, and "a + b ~ c"
    // is a + (b ~ c).
    ExprPtr parseConcat() {
        ExprPtr left = parseMath2();
        while (isOp("~")) {
            int line = current().line;
            advance();
            left = binary("~", std::move(left), parseMath2(), line);
        }
        return left;
    }

    ExprPtr parseMath2() {
        ExprPtr left = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            std::string op = current().value;
            int line = current().line;
            advance();
            left = binary(op, std::move(left), parsePow(), line);
        }
        return left;
    }

    // Groups from the left, unlike Python: 2 ** 3 ** 2 is (2 ** 3) ** 2, which is 64. A sign
    // belongs to its operand, so -2 ** 2 is (-2) ** 2.
    ExprPtr parsePow() {
        ExprPtr left = parseUnary(true);
        while (isOp("**")) {
            int line = current().line;
            advance();
            left = binary("**", std::move(left), parseUnary(true), line);
        }
        return left;
    }

    // Each nested operand comes through here, including those inside parentheses, lists and
    // arguments, which makes the guard count bracket nesting as well as repeated signs.
    ExprPtr parseUnary(bool withFilter) {
        DepthGuard guard(*this);
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            node = make(Expr::Kind::unary, current().line);
            node->name = current().value;
            advance();
            // Filters are held back from the inner operand so that they apply to the signed value:
            // "-x|abs" is (-x)|abs. Subscripts and calls still bind to x first.
            node->children.push_back(parseUnary(false));
            node = seal(std::move(node));
        } else {
            node = parsePrimary();
        }
        node = parsePostfix(std::move(node));
        // Filters and tests bind tighter than any binary operator, so "a + b|f" filters only b.
        if (withFilter) node = parseFilterExpr(std::move(node));
        return node;
    }

    ExprPtr parsePrimary() {
        const Token& t = current();
        int line = t.line;
        switch (t.type) {
        case T::name: {
            auto e = make(Expr::Kind::literal, line);
            // Both the lowercase and the Python spellings are constants, so none of these names
            // can refer to a variable.
            if (t.value == "true" || t.value == "True") e->value = Value(true);
            else if (t.value == "false" || t.value == "False") e->value = Value(false);
            else if (t.value == "none" || t.value == "None") e->value = Value(nullptr);
            else {
                e->kind = Expr::Kind::name;
                e->name = t.value;
            }
            advance();
            return e;
        }
        case T::string: {
            std::string s;
            // Adjacent string literals are joined, so "a" "b" is the single string "ab".
            while (current().type == T::string) {
                s += current().value;
                advance();
            }
            auto e = make(Expr::Kind::literal, line);
            e->value = Value(std::move(s));
            return e;
        }
        case T::integer: {
            auto e = make(Expr::Kind::literal, line);
            std::int64_t v = 0;
            auto res = std::from_chars(t.value.data(), t.value.data() + t.value.size(), v);
            // Literals are read without a sign, so the largest accepted value is
            // 9223372036854775807.
            if (res.ec != std::errc()) fail("integer literal too large");
            e->value = Value(v);
            advance();
            return e;
        }
        case T::floating: {
            auto e = make(Expr::Kind::literal, line);
            e->value = Value(std::strtod(t.value.c_str(), nullptr));
            advance();
            return e;
        }
        case T::op:
            if (t.value == "(") {
                advance();
                // Parentheses hold either a single expression or a tuple, and parseTuple decides
                // which by looking for a comma.
                ExprPtr e = parseTuple(true);
                expectOp(")");
                return e;
            }
            if (t.value == "[") return parseList();
            if (t.value == "{") return parseDict();
            break;
        default: break;
        }
        fail("unexpected " + describe(t));
    }

    ExprPtr parseList() {
        auto e = make(Expr::Kind::list, current().line);
        expectOp("[");
        while (!isOp("]")) {
            if (!e->children.empty()) expectOp(",");
            if (isOp("]")) break;
            e->children.push_back(parseExpression());
        }
        advance();
        return seal(std::move(e));
    }

    // Keys and values alternate in children, so entry n has its key at 2n and its value at 2n + 1.
    // A trailing comma is accepted.
    ExprPtr parseDict() {
        auto e = make(Expr::Kind::dict, current().line);
        expectOp("{");
        while (!isOp("}")) {
            if (!e->children.empty()) expectOp(",");
            if (isOp("}")) break;
            e->children.push_back(parseExpression());
            expectOp(":");
            e->children.push_back(parseExpression());
        }
        advance();
        return seal(std::move(e));
    }

    // Loops so that mixed chains such as a.b[0](x) nest from the left, each step wrapping the node
    // built so far.
    ExprPtr parsePostfix(ExprPtr node) {
        while (true) {
            if (isOp(".") || isOp("[")) node = parseSubscript(std::move(node));
            else if (isOp("(")) node = parseCall(std::move(node));
            else return node;
        }
    }

    // Produces getattr for ".name", getitem for ".0" or "[key]", and slice as soon as a ":"
    // appears inside the brackets.
    ExprPtr parseSubscript(ExprPtr node) {
        int line = current().line;
        if (isOp(".")) {
            advance();
            if (current().type == T::name) {
                auto e = make(Expr::Kind::getattr, line);
                e->name = current().value;
                advance();
                e->children.push_back(std::move(node));
                return seal(std::move(e));
            }
            if (current().type == T::integer) {
                auto e = make(Expr::Kind::getitem, line);
                auto key = make(Expr::Kind::literal, line);
                // A number after the dot is an ordinary index, so x.0 builds the same tree as
                // x[0].
                key->value = Value(static_cast<std::int64_t>(std::strtoll(current().value.c_str(), nullptr, 10)));
                advance();
                e->children.push_back(std::move(node));
                e->children.push_back(std::move(key));
                return seal(std::move(e));
            }
            fail("expected name or number after '.'");
        }
        expectOp("[");
        std::vector<ExprPtr> parts;
        bool isSlice = false;
        // Start, stop and step, with part selecting the slot to fill. Each ":" moves to the next
        // slot, so in "[::2]" the 2 lands in slot 2 and the others stay null.
        ExprPtr sliceParts[3];
        int part = 0;
        while (true) {
            if (isOp(":")) {
                isSlice = true;
                if (++part > 2) fail("too many ':' in a slice");
                advance();
                continue;
            }
            if (isOp("]") || isOp(",")) break;
            // A filled slot means two expressions in a row without a ":" between them.
            if (sliceParts[part]) fail("expected ']'");
            sliceParts[part] = parseExpression();
            // A first expression not followed by ":" is a plain key, so the loop ends and leaves a
            // "]" or "," for the code below.
            if (!isSlice && !isOp(":")) break;
        }
        if (isSlice) {
            expectOp("]");
            auto e = make(Expr::Kind::slice, line);
            e->children.push_back(std::move(node));
            // A slice node always has four children: the value, then start, stop and step, with
            // null for each omitted part.
            for (auto& p : sliceParts) e->children.push_back(std::move(p));
            return seal(std::move(e));
        }
        ExprPtr key = std::move(sliceParts[0]);
        if (!key) fail("expected an expression inside '[]'");
        // A comma inside the brackets makes the key a tuple, so x[a, b] looks up (a, b).
        if (isOp(",")) {
            auto tuple = make(Expr::Kind::tuple, line);
            tuple->children.push_back(std::move(key));
            while (isOp(",")) {
                advance();
                if (isOp("]")) break;
                tuple->children.push_back(parseExpression());
            }
            key = seal(std::move(tuple));
        }
        expectOp("]");
        auto e = make(Expr::Kind::getitem, line);
        e->children.push_back(std::move(node));
        e->children.push_back(std::move(key));
        return seal(std::move(e));
    }

    // Appends positional arguments to children and named ones to keywords. Callers must have added
    // the callee or operand as child 0 beforehand, so the first argument is at index 1.
    void parseArgs(Expr& e) {
        expectOp("(");
        bool first = true;
        while (!isOp(")")) {
            if (!first) expectOp(",");
            first = false;
            if (isOp(")")) break;
            if (isOp("*") || isOp("**")) fail("argument unpacking is not supported");
            // Two tokens of lookahead separate "name=" from an expression that merely begins with
            // a name.
            if (current().type == T::name && peek().type == T::op && peek().value == "=") {
                std::string key = current().value;
                advance();
                advance();
                e.keywords.emplace_back(std::move(key), parseExpression());
            } else {
                // As in Python, a positional argument may not follow a keyword argument.
                if (!e.keywords.empty()) fail("invalid syntax for function call expression");
                e.children.push_back(parseExpression());
            }
        }
        advance();
    }

    ExprPtr parseCall(ExprPtr node) {
        auto e = make(Expr::Kind::call, current().line);
        e->children.push_back(std::move(node));
        parseArgs(*e);
        return seal(std::move(e));
    }

    // The operand stays child 0 even when null, as for filter and set blocks, so the arguments
    // start at index 1 in both uses. Dotted names are joined into one filter name.
    ExprPtr parseFilter(ExprPtr operand) {
        int line = current().line;
        std::string name = expectName();
        while (isOp(".")) {
            advance();
            name += "." + expectName();
        }
        // Unknown filters are rejected while parsing, even in a branch that would never run, and
        // the error uses the line where the name began.
        if (!isKnownFilter(name)) throw Error(ErrorKind::syntax, "no filter named '" + name + "'", line);
        auto e = make(Expr::Kind::filter, line);
        e->name = name;
        e->children.push_back(std::move(operand));
        if (isOp("(")) parseArgs(*e);
        return seal(std::move(e));
    }

    // Reads what follows "is": an optional "not", the test name, and arguments either in
    // parentheses or as one bare value, as in "x is divisibleby 3".
    ExprPtr parseTest(ExprPtr operand) {
        int line = current().line;
        auto e = make(Expr::Kind::test, line);
        if (isName("not")) {
            advance();
            e->negated = true;
        }
        std::string name = expectName();
        while (isOp(".")) {
            advance();
            name += "." + expectName();
        }
        // "is none", "is true" and "is false" arrive as names.
        if (!isKnownTest(name)) throw Error(ErrorKind::syntax, "no test named '" + name + "'", line);
        e->name = name;
        e->children.push_back(std::move(operand));
        if (isOp("(")) {
            parseArgs(*e);
        } else if (startsTestArgument()) {
            // The bare argument takes subscripts and calls but no operators or filters, so "x is
            // divisibleby 2 + 1" adds 1 to the result of the test.
            ExprPtr arg = parsePrimary();
            arg = parsePostfix(std::move(arg));
            e->children.push_back(std::move(arg));
        }
        return seal(std::move(e));
    }

    // Names that can continue the surrounding expression or tag are excluded; otherwise "x is
    // defined and y" would take "and" as the test's argument. A "-" does not start an argument
    // either and is read as subtraction.
    bool startsTestArgument() const {
        const Token& t = current();
        switch (t.type) {
        case T::name: return t.value != "else" && t.value != "or" && t.value != "and" && t.value != "if" &&
                             t.value != "in" && t.value != "not" && t.value != "is" && t.value != "recursive";
        case T::string:
        case T::integer:
        case T::floating: return true;
        case T::op: return t.value == "[" || t.value == "{" || t.value == "(";
        default: return false;
        }
    }

    // Applies filters and tests from left to right, so "x|f is t" tests the filtered value. A "."
    // or "[" is not accepted after a filter; the filtered value needs parentheses first, as in
    // (x|first).name.
    ExprPtr parseFilterExpr(ExprPtr node) {
        while (true) {
            if (isOp("|")) {
                advance();
                node = parseFilter(std::move(node));
            } else if (isName("is")) {
                advance();
                node = parseTest(std::move(node));
            } else if (isOp("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }
};

}  // namespace

// Tokenizes the whole source before parsing begins; the temporary Parser owns the tokens, and only
// the finished tree outlives the call.
Body parseTemplate(std::string_view source) { return Parser(tokenize(source)).parseAll(); }

}  // namespace jinja::detail
