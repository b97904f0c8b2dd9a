# corvano-cli run as a separate program, the way users and scripts run it.
corvano_test(test_corvano_cli SOURCES test_corvano_cli.cpp LABELS "unit" TIMEOUT 120)
add_dependencies(test_corvano_cli corvano-cli)
