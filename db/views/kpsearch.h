// The keyword-search object: a compiled keyword expression and the entry set
// of its last result. The database and every access manager hold one.
#pragma once
#include <memory>

class NBDatabase;
class NBEntrySet;

class NBKeyPhrase {
public:
    static constexpr unsigned short kResultSetType = 1080;

    // Empty: no compiled expression, no result set.
    explicit NBKeyPhrase(NBDatabase* db);
    // Frees the compiled expression and the result set.
    ~NBKeyPhrase();
    NBKeyPhrase(const NBKeyPhrase&) = delete;
    NBKeyPhrase& operator=(const NBKeyPhrase&) = delete;

    NBDatabase* Database() const { return db_; }
    bool HasExpression() const { return expression_ != nullptr; }
    NBEntrySet* ResultSet() const { return result_.get(); }

private:
    struct Expression; // the compiled form of a keyword expression
    NBDatabase* db_;
    std::unique_ptr<Expression> expression_;
    std::unique_ptr<NBEntrySet> result_;
};
