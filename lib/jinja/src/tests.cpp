/*
 * Holds the tests that a template can apply to a value, as a table from name to function.
 * applyTest looks up the name and passes on the operand and call arguments; the function found
 * checks its own arguments and returns a bool. Plain type checks are wrapped by simple, while
 * tests with an argument fetch it through onlyArg. The table is built on first use and not changed
 * afterwards.
 */
#include <functional>
#include <unordered_map>

#include "builtins.h"
#include "interpreter.h"
#include "pystr.h"

namespace jinja::detail {

namespace {

using Test = std::function<bool(Interpreter&, const Value&, const CallArgs&)>;

// Accepts exactly one positional argument; a keyword argument is refused even if it is the only
// one. The returned reference points into args and must not outlive it.
const Value& onlyArg(const CallArgs& args, std::string_view name) {
    if (args.positional.size() != 1 || !args.keyword.empty())
        throw Error(ErrorKind::typeError, "test '" + std::string(name) + "' takes exactly one argument");
    return args.positional[0];
}

void noArgs(const CallArgs& args, std::string_view name) {
    if (!args.positional.empty() || !args.keyword.empty())
        throw Error(ErrorKind::typeError, "test '" + std::string(name) + "' takes no arguments");
}

// Adapts a plain predicate to the Test signature and rejects arguments before calling it. The
// lambda keeps name as a view, so callers must pass text that lives as long as the table, such as
// a string literal.
Test simple(bool (*predicate)(const Value&), std::string_view name) {
    return [predicate, name](Interpreter&, const Value& v, const CallArgs& args) {
        noArgs(args, name);
        return predicate(v);
    };
}

// Lists, dicts and callables are the same only if both values refer to one object, so two separate
// lists with equal items differ. Other types compare by value. The type check comes first, so
// values of different types are not the same even if equals would accept them.
bool sameAs(const Value& a, const Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Value::Type::list: return &a.asList() == &b.asList();
    case Value::Type::dict: return &a.asDict() == &b.asDict();
    case Value::Type::callable: return &a.asCallable() == &b.asCallable();
    default: return equals(a, b);
    }
}

// Booleans are accepted as integers, as in Python. Undefined values go to failUndefined first,
// ahead of the general type error.
std::int64_t integerOperand(const Value& v) {
    if (v.isUndefined()) failUndefined(v);
    if (!v.isInt() && !v.isBool()) throw Error(ErrorKind::typeError, "expected an integer, got " + v.typeName());
    return v.toInt();
}

const std::unordered_map<std::string, Test>& testTable() {
    static const std::unordered_map<std::string, Test> table = [] {
        std::unordered_map<std::string, Test> t;
        t["defined"] = simple([](const Value& v) { return !v.isUndefined(); }, "defined");
        t["undefined"] = simple([](const Value& v) { return v.isUndefined(); }, "undefined");
        t["none"] = simple([](const Value& v) { return v.isNone(); }, "none");
        t["boolean"] = simple([](const Value& v) { return v.isBool(); }, "boolean");
        t["true"] = simple([](const Value& v) { return v.isBool() && v.asBool(); }, "true");
        t["false"] = simple([](const Value& v) { return v.isBool() && !v.asBool(); }, "false");
        t["integer"] = simple([](const Value& v) { return v.isInt(); }, "integer");
        t["float"] = simple([](const Value& v) { return v.isFloat(); }, "float");
        t["number"] = simple([](const Value& v) { return v.isNumber(); }, "number");
        t["string"] = simple([](const Value& v) { return v.isString(); }, "string");
        // Namespace objects are stored as dicts too, so the flag is needed to keep them from
        // counting as mappings.
        t["mapping"] = simple([](const Value& v) { return v.isDict() && !v.asDict().isNamespace; }, "mapping");
        // An undefined value passes here and in "iterable", while a namespace object passes
        // neither.
        t["sequence"] = simple([](const Value& v) { return v.isString() || v.isList() || (v.isDict() && !v.asDict().isNamespace) || v.isUndefined(); }, "sequence");
        t["iterable"] = simple([](const Value& v) { return v.isString() || v.isList() || (v.isDict() && !v.asDict().isNamespace) || v.isUndefined(); }, "iterable");
        t["callable"] = simple([](const Value& v) { return v.isCallable(); }, "callable");
        // Gives false for any operand, but still rejects arguments through simple.
        t["escaped"] = simple([](const Value&) { return false; }, "escaped");
        // Works on the text form of the operand, so it does not require a string.
        t["lower"] = simple([](const Value& v) { return pystr::isLowerString(v.str()); }, "lower");
        t["upper"] = simple([](const Value& v) { return pystr::isUpperString(v.str()); }, "upper");
        t["odd"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            noArgs(args, "odd");
            std::int64_t i = integerOperand(v);
            // The remainder takes the sign of the operand in C++, so -3 % 2 is -1. Adding 2 and
            // reducing again gives 1, which makes negative odd numbers pass.
            return (i % 2 + 2) % 2 == 1;
        };
        t["even"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            noArgs(args, "even");
            return integerOperand(v) % 2 == 0;
        };
        t["divisibleby"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            std::int64_t n = integerOperand(onlyArg(args, "divisibleby"));
            // Zero has to be caught here, since an integer remainder by zero is undefined
            // behaviour in C++ and would not raise a template error.
            if (n == 0) throw Error(ErrorKind::typeError, "integer division or modulo by zero");
            return integerOperand(v) % n == 0;
        };
        t["sameas"] = [](Interpreter&, const Value& v, const CallArgs& args) { return sameAs(v, onlyArg(args, "sameas")); };
        // The operand is the item and the argument is the container, so the two are swapped in the
        // call to contains.
        t["in"] = [](Interpreter&, const Value& v, const CallArgs& args) { return contains(onlyArg(args, "in"), v); };
        t["filter"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            noArgs(args, "filter");
            // An operand that is not a string gives false rather than an error, which also keeps
            // asString from being called on it.
            return v.isString() && isKnownFilter(v.asString());
        };
        t["test"] = [](Interpreter&, const Value& v, const CallArgs& args) {
            noArgs(args, "test");
            return v.isString() && isKnownTest(v.asString());
        };
        Test eq = [](Interpreter&, const Value& v, const CallArgs& args) { return equals(v, onlyArg(args, "eq")); };
        Test ne = [](Interpreter&, const Value& v, const CallArgs& args) { return !equals(v, onlyArg(args, "ne")); };
        Test lt = [](Interpreter&, const Value& v, const CallArgs& args) { return lessThan(v, onlyArg(args, "lt")); };
        // Greater-than is less-than with the operands swapped, so lessThan is the one ordering
        // used by all four comparisons.
        Test gt = [](Interpreter&, const Value& v, const CallArgs& args) { return lessThan(onlyArg(args, "gt"), v); };
        Test le = [](Interpreter&, const Value& v, const CallArgs& args) {
            const Value& o = onlyArg(args, "le");
            return lessThan(v, o) || equals(v, o);
        };
        Test ge = [](Interpreter&, const Value& v, const CallArgs& args) {
            const Value& o = onlyArg(args, "ge");
            return lessThan(o, v) || equals(v, o);
        };
        // Aliases get copies of the same function, so argument errors name the first form: "=="
        // without an argument reports test 'eq'.
        for (const char* n : {"eq", "equalto", "=="}) t[n] = eq;
        for (const char* n : {"ne", "!="}) t[n] = ne;
        for (const char* n : {"lt", "lessthan", "<"}) t[n] = lt;
        for (const char* n : {"gt", "greaterthan", ">"}) t[n] = gt;
        for (const char* n : {"le", "<="}) t[n] = le;
        for (const char* n : {"ge", ">="}) t[n] = ge;
        return t;
    }();
    return table;
}

}  // namespace

bool isKnownTest(std::string_view name) { return testTable().count(std::string(name)) != 0; }

bool applyTest(Interpreter& in, const std::string& name, const Value& operand, const CallArgs& args) {
    auto it = testTable().find(name);
    // An unknown name is an error and does not count as false; templates can check a name
    // beforehand with the "test" test, which uses isKnownTest.
    if (it == testTable().end()) throw Error(ErrorKind::undefinedCall, "no test named '" + name + "'");
    return it->second(in, operand, args);
}

}  // namespace jinja::detail
