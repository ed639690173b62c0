velmora_bench(stack_run DEPS velmora_stacking)
