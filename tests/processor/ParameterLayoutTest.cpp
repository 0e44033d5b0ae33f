#include "processor/VimbrelProcessor.h"

#include <gtest/gtest.h>

TEST(ParameterLayout, placeholder)
{
    vimbrel::VimbrelProcessor processor;
    EXPECT_EQ(processor.getParameters().size(), 52);
}
