#pragma once
// The parsed form of a template: expressions and statements.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "value.h"

namespace jinja::detail {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    enum class Kind {
        literal,      // value
        name,         // name
        list,         // children: items
        tuple,        // children: items
        dict,         // children: key, value, key, value...
        getattr,      // children[0].name
        getitem,      // children[0][children[1]]
        slice,        // children[0][children[1]:children[2]:children[3]] (missing parts are null)
        call,         // children[0](children[1..], keywords)
        filter,       // children[0] | name(children[1..], keywords); children[0] is null in filter blocks
        test,         // children[0] is [not] name(children[1..])
        unary,        // name ("not", "-", "+") children[0]
        binary,       // children[0] name children[1] (arithmetic, "~", "and", "or")
        compare,      // children[0] ops[0] children[1] ops[1] children[2]...
        conditional,  // children[0] if children[1] else children[2] (null: undefined)
    };

    Kind kind;
    int line;
    Value value;
    std::string name;
    std::vector<ExprPtr> children;
    std::vector<std::pair<std::string, ExprPtr>> keywords;
    std::vector<std::string> ops;
    bool negated = false;
    int depth = 1;   // of the subtree, bounded by the parser
};

// The left side of an assignment: a name, names to unpack, or namespace.attribute.
struct Target {
    enum class Kind { name, tuple, attribute };
    Kind kind = Kind::name;
    std::string name;
    std::string attribute;
    std::vector<Target> items;
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
    enum class Kind {
        text,          // text
        print,         // expr
        branch,        // branches, elseBody (if / elif / else)
        loop,          // for target in expr [if condition] body [else elseBody]
        assign,        // set target = expr
        blockAssign,   // set target [| filters] body endset
        macro,         // macro name(params) body
        callBlock,     // call(params) expr body
        filterBlock,   // filter filters body
        breakLoop,
        continueLoop,
        scope,         // with assignments body; also generation body
    };

    Kind kind;
    int line;
    std::string text;
    ExprPtr expr;
    ExprPtr condition;
    Target target;
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body body;
    Body elseBody;
    std::vector<std::pair<std::string, ExprPtr>> params;    // macro and caller parameters with defaults
    std::vector<ExprPtr> filters;                           // filter expressions with a null operand
    std::vector<std::pair<Target, ExprPtr>> assignments;    // with
    bool recursive = false;       // loop: the body may call loop(items)
    bool catchVarargs = false;    // macro: the body reads varargs, so extra positional arguments are allowed
    bool catchKwargs = false;     // macro: the body reads kwargs, so unknown keyword arguments are allowed
};

}  // namespace jinja::detail
