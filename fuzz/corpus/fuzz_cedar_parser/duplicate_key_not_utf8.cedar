permit(principal, action, resource) when { {"ã‚": 1, "ã‚": 2} == {} };
