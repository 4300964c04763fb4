// Reading report expressions: a memo's text split at its [brackets], and each expression read into a tree once,
// within the bounds on depth and aggregates.
#include "ReportExpressionTree.h"

#include "ReportTemplate.h"

namespace tarnel::platform {

using namespace expression;

namespace {

// The # counts as part of a name so that PAGE# and TOTALPAGES# are read as one word. A dot does
// not, so a word ends where a field name may follow.
bool IsNameChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('#');
}

// Expects the word in upper case, as the keys are. When it returns false, op is left untouched, so
// a caller may read op only after true.
bool VariableOf(const QString& upper, Op* op)
{
    static const QMap<QString, Op> kVariables = {
        {QStringLiteral("DATE"), Op::Date},
        {QStringLiteral("TIME"), Op::Time},
        {QStringLiteral("NOW"), Op::Now},
        {QStringLiteral("PAGE#"), Op::Page},
        {QStringLiteral("TOTALPAGES#"), Op::TotalPages},
        {QStringLiteral("LINE#"), Op::Line},
    };
    const auto it = kVariables.find(upper);
    if (it == kVariables.end())
        return false;
    *op = *it;
    return true;
}

// Gives -1 for an unknown word. kSum is 0, so callers must test for >= 0 and not for non-zero.
int FunctionOf(const QString& upper)
{
    static const QMap<QString, int> kFunctions = {
        {QStringLiteral("SUM"), kSum}, {QStringLiteral("COUNT"), kCount}, {QStringLiteral("MIN"), kMin},
        {QStringLiteral("MAX"), kMax}, {QStringLiteral("AVG"), kAvg},
    };
    return kFunctions.value(upper, -1);
}

using Node = std::shared_ptr<const ExpressionNode>;

// A recursive descent parser with one method per level of binding, from orExpr(), the loosest,
// down to term(). All of them share the cursor m_at, and each leaves it just past what it has
// read. An error leaves through fail() as an exception. Nothing resets the cursor, so a Parser
// reads its text once.
class Parser {
public:
    Parser(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates, AggregateScope scope)
        : m_text(text), m_fields(fields), m_aggregates(aggregates), m_scope(scope)
    {
    }

    Node parse()
    {
        Node n = orExpr();
        // Text left over after a complete expression is an error: "1 2" reads 1, stops at 2 and
        // fails here, where it would otherwise pass silently as 1.
        skip();
        if (m_at != m_text.size())
            fail(QStringLiteral("unexpected \"%1\"").arg(m_text.mid(m_at, kMaxShownExpression)));
        return n;
    }

    // Has its meaning only after parse(), which sets the flag as it meets the variable.
    bool usesTotalPages() const { return m_usesTotalPages; }

private:
    // Every way the grammar recurses passes here, so a deep text ends with an error, not with the stack.
    class Nesting {
    public:
        explicit Nesting(Parser& p) : m_p(p)
        {
            // When fail() throws here the guard was never built, so its destructor does not run
            // and m_depth stays one too high. The exception ends the whole parse, so that count is
            // not used again.
            if (++m_p.m_depth > kMaxExpressionDepth)
                m_p.fail(QStringLiteral("it is nested more than %1 deep").arg(kMaxExpressionDepth));
        }
        ~Nesting() { --m_p.m_depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        Parser& m_p;
    };

    [[noreturn]] void fail(const QString& why) const { Fail(m_text, why); }

    // Builds an operator node one deeper than its deepest child. Nesting counts recursion only,
    // while a chain such as 1+2+3 is read by a loop and still grows the tree: the inner sum has
    // depth 2 and the outer one 3. The check here bounds such chains for whatever later walks the
    // tree recursively.
    Node make(Op kind, Node a = {}, Node b = {}, Node c = {}) const
    {
        auto n = std::make_shared<ExpressionNode>();
        n->Kind = kind;
        for (const Node* child : {&a, &b, &c})
            if (*child)
                n->Depth = qMax(n->Depth, (*child)->Depth + 1);
        if (n->Depth > kMaxExpressionDepth)
            fail(QStringLiteral("it is nested more than %1 deep").arg(kMaxExpressionDepth));
        n->A = std::move(a);
        n->B = std::move(b);
        n->C = std::move(c);
        return n;
    }

    void skip()
    {
        while (m_at < m_text.size() && m_text[m_at].isSpace())
            ++m_at;
    }
    // Moves the cursor past c only on a match, but blanks before it are skipped either way.
    bool eat(QChar c)
    {
        skip();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    // The characters of the token must stand together: "< =" is not read as "<=".
    bool eat(const char* token)
    {
        skip();
        const QLatin1String t(token);
        if (!m_text.mid(m_at, t.size()).startsWith(t))
            return false;
        m_at += t.size();
        return true;
    }
    // A word operator (and, or, not), not the start of a longer name.
    bool keyword(const char* word)
    {
        skip();
        const QLatin1String w(word);
        // Near the end of the text mid() returns fewer characters, so the comparison fails without
        // reading past the end.
        if (m_text.mid(m_at, w.size()).compare(w, Qt::CaseInsensitive) != 0)
            return false;
        // In "order" the letters "or" are followed by d, a name character, so no operator is read;
        // in "or(" the bracket ends the word.
        if (m_at + w.size() < m_text.size() && IsNameChar(m_text[m_at + w.size()]))
            return false;
        m_at += w.size();
        return true;
    }

    Node orExpr()
    {
        // Brackets, IIF and the arguments of aggregates all come back to this method, so the guard
        // here counts each of them.
        Nesting guard(*this);
        Node n = andExpr();
        // The loop groups from the left: a or b or c becomes (a or b) or c.
        while (keyword("or"))
            n = make(Op::Or, n, andExpr());
        return n;
    }
    Node andExpr()
    {
        Node n = notExpr();
        while (keyword("and"))
            n = make(Op::And, n, notExpr());
        return n;
    }
    // "not" binds looser than a comparison, so not a = b reads as not (a = b).
    Node notExpr()
    {
        if (keyword("not")) {
            Nesting guard(*this);
            return make(Op::Not, notExpr());
        }
        return comparison();
    }
    // Takes at most one comparison: in 1 < 2 < 3 the second < is left over and parse() rejects it.
    // The two-character operators are tried before < and >, or "<=" would be taken as "<" with a
    // stray "=" behind it.
    Node comparison()
    {
        Node left = additive();
        Op op;
        if (eat("<="))
            op = Op::Le;
        else if (eat("<>"))
            op = Op::Ne;
        else if (eat(">="))
            op = Op::Ge;
        else if (eat("<"))
            op = Op::Lt;
        else if (eat(">"))
            op = Op::Gt;
        else if (eat("="))
            op = Op::Eq;
        else
            return left;
        return make(op, left, additive());
    }
    Node additive()
    {
        // Groups from the left, so 5 - 2 - 1 is (5 - 2) - 1 = 2. Unary terms come directly below
        // this level; there is no level for products, so a * ends the expression and is reported
        // as unexpected.
        Node n = unary();
        for (;;) {
            if (eat(QLatin1Char('+')))
                n = make(Op::Add, n, unary());
            else if (eat(QLatin1Char('-')))
                n = make(Op::Sub, n, unary());
            else
                return n;
        }
    }
    Node unary()
    {
        if (eat(QLatin1Char('-'))) {
            Nesting guard(*this);
            return make(Op::Neg, unary());
        }
        // A plus sign makes no node, so make() cannot see a long run of them; only the guard
        // bounds this recursion.
        if (eat(QLatin1Char('+'))) {
            Nesting guard(*this);
            return unary();
        }
        return term();
    }

    // Relies on the defaults of ExpressionNode: the kind Literal and a depth of 1, right for a
    // leaf.
    Node literal(const QVariant& v) const
    {
        auto n = std::make_shared<ExpressionNode>();
        n->Value = v;
        return n;
    }

    Node variable(Op op)
    {
        // Any mention that is parsed sets the flag, even one in an IIF branch that is not chosen
        // later.
        if (op == Op::TotalPages)
            m_usesTotalPages = true;
        return make(op);
    }

    // Chooses by the first character: a quote, a bracket, a digit, < or a name. Each path moves
    // the cursor or fails, so the loops above cannot stall.
    Node term()
    {
        skip();
        if (m_at >= m_text.size())
            fail(QStringLiteral("a value is missing"));
        const QChar c = m_text[m_at];
        if (c == QLatin1Char('\''))
            return literal(stringLiteral());
        if (c == QLatin1Char('(')) {
            ++m_at;
            Node n = orExpr();
            if (!eat(QLatin1Char(')')))
                fail(QStringLiteral("a \")\" is missing"));
            return n;
        }
        if (c.isDigit()) {
            const qsizetype start = m_at;
            // Digits and dots are taken together, so 1.2.3 is judged as one number and not split.
            // Signs belong to unary(), and an exponent is not read: 1e5 stops before the e.
            while (m_at < m_text.size() && (m_text[m_at].isDigit() || m_text[m_at] == QLatin1Char('.')))
                ++m_at;
            const QString digits = m_text.mid(start, m_at - start);
            // Exact, as the database's numbers are; only a literal past 18 decimals or 38 digits is a double.
            if (const auto exact = ReportDecimal::FromText(digits))
                return literal(ExactValue(*exact));
            bool ok = false;
            const double d = digits.toDouble(&ok);
            if (!ok)
                fail(QStringLiteral("\"%1\" is not a number").arg(digits));
            return literal(d);
        }
        // A < opens a name only where a value is expected; after a value, comparison() has already
        // taken it. So 1<<Page#> reads as 1 < Page#.
        if (c == QLatin1Char('<'))
            return angle();
        const qsizetype start = m_at;
        while (m_at < m_text.size() && IsNameChar(m_text[m_at]))
            ++m_at;
        const QString word = m_text.mid(start, m_at - start);
        if (word.isEmpty())
            fail(QStringLiteral("unexpected \"%1\"").arg(c));
        skip();
        // A dot after the word, blanks between allowed, makes it a data set's name. This is tested
        // before variables and functions, so a data set called Date can still be read. The cursor
        // goes back because field() reads the name itself.
        if (m_at < m_text.size() && m_text[m_at] == QLatin1Char('.')) {
            m_at = start;
            return field();
        }
        const QString upper = word.toUpper();
        Op op;
        if (VariableOf(upper, &op))
            return variable(op);
        if (upper == QLatin1String("IIF"))
            return iif();
        const int function = FunctionOf(upper);
        if (function >= 0)
            return aggregate(function, upper);
        fail(QStringLiteral("\"%1\" is not known").arg(word.left(kMaxShownExpression)));
    }

    // Starts on the opening quote and ends past the closing one. A doubled quote stands for one:
    // 'it''s' gives it's, and '' alone gives an empty text.
    QString stringLiteral()
    {
        QString s;
        ++m_at;
        for (;;) {
            if (m_at >= m_text.size())
                fail(QStringLiteral("a string is not closed"));
            if (m_text[m_at] == QLatin1Char('\'')) {
                if (m_at + 1 < m_text.size() && m_text[m_at + 1] == QLatin1Char('\'')) {
                    s += QLatin1Char('\'');
                    m_at += 2;
                    continue;
                }
                ++m_at;
                return s;
            }
            s += m_text[m_at++];
        }
    }

    // <DataSet."Field"> or a variable in angle brackets: <Page#>, <Date>.
    Node angle()
    {
        ++m_at;
        skip();
        const qsizetype start = m_at;
        while (m_at < m_text.size() && IsNameChar(m_text[m_at]))
            ++m_at;
        const QString word = m_text.mid(start, m_at - start);
        Op op;
        // The closing > is part of the test. For <Date."Sold"> the word is a variable but a dot
        // follows, so the cursor returns to the start and the whole is read as a field.
        if (!word.isEmpty() && VariableOf(word.toUpper(), &op) && eat(QLatin1Char('>')))
            return variable(op);
        m_at = start;
        Node n = field();
        if (!eat(QLatin1Char('>')))
            fail(QStringLiteral("a \">\" is missing"));
        return n;
    }

    // DataSet."Field" or DataSet.Field, the data set being the report's one.
    Node field()
    {
        skip();
        const qsizetype start = m_at;
        // The data set's name is everything up to the dot, blanks included, so <My Set."Field">
        // works in angle brackets. Without them term() stops at the first blank and does not get
        // here.
        while (m_at < m_text.size() && m_text[m_at] != QLatin1Char('.'))
            ++m_at;
        const QString set = m_text.mid(start, m_at - start).trimmed();
        if (m_at >= m_text.size())
            fail(QStringLiteral("a field is expected"));
        ++m_at;
        QString name;
        if (m_at < m_text.size() && m_text[m_at] == QLatin1Char('"')) {
            // A quoted name may hold blanks, dots and signs, and only a double quote ends it. An
            // unquoted one ends at the first character that is not a letter, digit or underscore.
            const qsizetype end = m_text.indexOf(QLatin1Char('"'), m_at + 1);
            if (end < 0)
                fail(QStringLiteral("a field name is not closed"));
            name = m_text.mid(m_at + 1, end - m_at - 1);
            m_at = end + 1;
        } else {
            const qsizetype s = m_at;
            while (m_at < m_text.size() && (m_text[m_at].isLetterOrNumber() || m_text[m_at] == QLatin1Char('_')))
                ++m_at;
            name = m_text.mid(s, m_at - s);
        }
        // Without a data set every field is an error. The node keeps only the field's index, so
        // the tree fits data whose fields stand in this same order.
        if (!m_fields || set.compare(m_fields->Name, Qt::CaseInsensitive) != 0)
            fail(QStringLiteral("the data set \"%1\" is not known").arg(set.left(kMaxShownExpression)));
        const int index = m_fields->FieldIndex(name);
        if (index < 0)
            fail(QStringLiteral("the field \"%1\" is not known").arg(name.left(kMaxShownExpression)));
        auto n = std::make_shared<ExpressionNode>();
        n->Kind = Op::Field;
        n->Field = index;
        return n;
    }

    // Both branches are parsed whichever will be chosen, so an aggregate in either is registered.
    Node iif()
    {
        if (!eat(QLatin1Char('(')))
            fail(QStringLiteral("\"(\" is missing after IIF"));
        Node condition = orExpr();
        if (!eat(QLatin1Char(',')))
            fail(QStringLiteral("IIF takes three values"));
        Node yes = orExpr();
        if (!eat(QLatin1Char(',')))
            fail(QStringLiteral("IIF takes three values"));
        Node no = orExpr();
        if (!eat(QLatin1Char(')')))
            fail(QStringLiteral("a \")\" is missing"));
        return make(Op::IIf, condition, yes, no);
    }

    // Past the band and flags of an aggregate, to its closing bracket.
    void skipArguments()
    {
        // Starts at 1 because the caller has already taken the opening bracket. The arguments are
        // passed over unread. Brackets inside quotes do not count, and a doubled quote flips the
        // state twice and so changes nothing.
        int depth = 1;
        bool quoted = false;
        while (m_at < m_text.size() && depth > 0) {
            const QChar ch = m_text[m_at++];
            if (ch == QLatin1Char('\''))
                quoted = !quoted;
            else if (!quoted && ch == QLatin1Char('('))
                ++depth;
            else if (!quoted && ch == QLatin1Char(')'))
                --depth;
        }
        if (depth != 0)
            fail(QStringLiteral("a \")\" is missing"));
    }

    // SUM(expr, Band[, flags]); COUNT(Band[, flags]).
    Node aggregate(int function, const QString& name)
    {
        if (!eat(QLatin1Char('(')))
            fail(QStringLiteral("\"(\" is missing after %1").arg(name));
        // Counts aggregates inside one another, not side by side: SUM(MAX(x)) reaches 2, while
        // SUM(x) + MAX(x) never passes 1.
        if (++m_aggregateDepth > kMaxAggregateNesting)
            fail(QStringLiteral("aggregates are nested more than %1 deep").arg(kMaxAggregateNesting));
        Node inner;
        // COUNT has no expression to compute, so inner stays null and all its arguments are
        // skipped.
        if (function == kCount) {
            skipArguments();
        } else {
            inner = orExpr();
            if (eat(QLatin1Char(',')))
                skipArguments();
            else if (!eat(QLatin1Char(')')))
                fail(QStringLiteral("a \")\" is missing"));
        }
        --m_aggregateDepth;
        auto n = std::make_shared<ExpressionNode>();
        n->Kind = Op::Aggregate;
        n->Function = function;
        n->Depth = inner ? inner->Depth + 1 : 1;
        n->A = inner;
        // Without a list the id stays -1. With one, inner aggregates are added before the outer,
        // as their text is parsed first. The bound is on the shared list, so expressions given the
        // same list use it up together.
        if (m_aggregates) {
            if (m_aggregates->Count() >= kMaxAggregates)
                fail(QStringLiteral("the report holds more than %1 aggregates").arg(kMaxAggregates));
            n->Aggregate = m_aggregates->Add(function, inner, m_scope);
        }
        return n;
    }

    QString m_text;
    // May be null, and then no field is known.
    const ReportDataSet* m_fields;
    // May be null; the parser adds to it but does not own it.
    ReportAggregates* m_aggregates;
    AggregateScope m_scope;
    qsizetype m_at = 0;
    // Levels open at this moment, unlike the depth of a node, which is that of its finished
    // subtree.
    int m_depth = 0;
    int m_aggregateDepth = 0;
    bool m_usesTotalPages = false;
};

} // namespace

ReportExpression::ReportExpression(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates,
                                   AggregateScope scope)
{
    Parser p(text, fields, aggregates, scope);
    m_root = p.parse();
    // Read after parse(), which sets it. If parse() throws, no expression object comes into being.
    m_usesTotalPages = p.usesTotalPages();
    m_text = text;
}

ReportText::ReportText(const QString& text, const ReportDataSet* fields, ReportAggregates* aggregates,
                       AggregateScope scope)
{
    // Adds to the last part when that is plain text, and not when it is an expression or a failed
    // one. Thus "ab[cd", whose bracket never closes, becomes one part and not "ab" and "[cd".
    const auto literal = [this](const QString& s) {
        if (s.isEmpty())
            return;
        if (!m_parts.isEmpty() && !m_parts.last().Expression && m_parts.last().Error.isEmpty())
            m_parts.last().Text += s;
        else
            m_parts << Part{s, {}, {}};
    };
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype open = text.indexOf(QLatin1Char('['), at);
        if (open < 0) {
            literal(text.mid(at));
            break;
        }
        literal(text.mid(at, open - at));
        // The closing bracket that matches, skipping quoted strings and nested brackets.
        int depth = 0;
        bool quoted = false;
        qsizetype close = -1;
        // Starts on the opening bracket itself, which brings depth to 1.
        for (qsizetype i = open; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == QLatin1Char('\''))
                quoted = !quoted;
            else if (!quoted && c == QLatin1Char('['))
                ++depth;
            else if (!quoted && c == QLatin1Char(']') && --depth == 0) {
                close = i;
                break;
            }
        }
        // A bracket that never closes is plain text, together with all that follows it. An
        // apostrophe can cause this: in "[it's]" it opens a quote that hides the closing bracket.
        if (close < 0) {
            literal(text.mid(open));
            break;
        }
        Part part;
        // For "a[b]c", open is 1 and close is 3: the part keeps "[b]", the expression gets "b",
        // and reading goes on at 4.
        part.Text = text.mid(open, close - open + 1);
        try {
            part.Expression =
                std::make_shared<ReportExpression>(text.mid(open + 1, close - open - 1), fields, aggregates, scope);
        } catch (const EReportTemplateError& e) {
            part.Error = e.message();
        }
        m_parts << part;
        at = close + 1;
    }
    // An empty text still gets one empty part, so the list is never empty.
    if (m_parts.isEmpty())
        m_parts << Part{};
}

} // namespace tarnel::platform
