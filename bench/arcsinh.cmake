velmora_bench(arcsinh DEPS velmora_addon velmora_effects)
