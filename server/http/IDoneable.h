// Lets a producer tell its consumer that no more data will come.
#pragma once

class IDoneable {
public:
    virtual void Done(bool done) = 0;

protected:
    ~IDoneable() = default;
};
